// Texts from the content server reach the launcher's log and its text
// conversions: no URL survives masking, a repeated URL keeps its number, and
// the conversions read nothing past their input and round-trip what they
// produce.
#include <string>

#include "fuzz/fuzz.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/utf8.hpp"
#include "sorvel/base/launcher_log.hpp"
#include "sorvel/base/text.hpp"

using namespace sorvel::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so the sanitizers see any read past it.
  const std::string input(quillet::fuzz::text(data, size));

  static quillet::base::ManualClock clock;
  LauncherLog log("", clock);  // no file: only the masking
  {
    auto lock = log.Lock();
    const std::string once = log.MaskUrls(lock, input);
    for (std::size_t i = 0; i < once.size(); ++i) {
      std::size_t length = 0;
      if (MatchUrlScheme(once, i, length)) quillet::fuzz::fail("a URL survived masking");
    }
    if (log.MaskUrls(lock, input) != once) quillet::fuzz::fail("a repeated URL got another number");
  }

  const std::string text = input.substr(0, input.find('\0'));
  const std::u16string wide = ToWide(input, CodePage::kUtf8);
  if (ToUtf8(wide) != quillet::base::to_valid_utf8(text)) quillet::fuzz::fail("UTF-8 doesn't round-trip");
  if (ToNarrow(wide) != ToUtf8(wide)) quillet::fuzz::fail("narrow text isn't UTF-8");

  const std::u16string gbk = ToWide(input, CodePage::kGbk);
  if (ToWide(ToUtf8(gbk), CodePage::kUtf8) != gbk) quillet::fuzz::fail("CP936 text doesn't round-trip through UTF-8");
  const std::string back = ToNarrow(gbk, CodePage::kGbk);
  if (back.find('\0') != std::string::npos) quillet::fuzz::fail("CP936 output holds a NUL");
  return 0;
}
