// Asio's own compiled code (its services, reactor, error categories), built
// once here: with BOOST_ASIO_SEPARATE_COMPILATION the files that include
// Asio read only its declarations, instead of compiling all of it again.
#include <boost/asio/impl/src.hpp>
