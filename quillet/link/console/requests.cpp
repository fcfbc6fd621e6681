/*
 * Matches answers to requests through channels: ask stores a sender in pending_ under a fresh
 * number and blocks on the receiver, complete takes that sender out and sends the answer, and
 * close drops all the senders. The lock covers just the table, never a send or a wait.
 */
#include "quillet/link/console/requests.hpp"

namespace quillet::link::console {

std::optional<ConsoleAnswer> ConsoleRequests::ask(const std::function<ConsoleMessage(std::uint32_t req)>& make) {
  const std::uint32_t req = next_.fetch_add(1);
  auto [tx, rx] = base::unbounded_channel<ConsoleAnswer>(ex_);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    // Stored before the message goes out, so that even an immediate answer finds its sender.
    pending_.insert_or_assign(req, std::move(tx));
  }
  std::optional<ConsoleAnswer> answer;
  if (sink_.send(make(req))) {
    const base::TimePoint now = clock_.now();
    // Adding the wait to a time close to the maximum would overflow, so the deadline stops there.
    const base::TimePoint deadline =
        now > base::TimePoint::max() - kRequestWait ? base::TimePoint::max() : now + kRequestWait;
    if (auto got = rx.recv_until(clock_, deadline)) answer.emplace(std::move(*got));
  }
  (void)take(req);
  return answer;
}

std::optional<base::Sender<ConsoleAnswer>> ConsoleRequests::take(std::uint32_t req) {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(req);
  if (it == pending_.end()) return std::nullopt;
  auto tx = std::move(it->second);
  pending_.erase(it);
  return tx;
}

void ConsoleRequests::complete(std::uint32_t req, ConsoleAnswer answer) {
  if (auto tx = take(req)) (void)tx->try_send(std::move(answer));
}

void ConsoleRequests::complete(std::uint32_t req, const std::variant<ByteView, proto::FileError>& frame) {
  auto tx = take(req);
  if (!tx) return;  // late or unknown: not worth copying
  ConsoleAnswer::Data data;
  if (const auto* bytes = std::get_if<ByteView>(&frame)) {
    data.answer = Bytes(bytes->begin(), bytes->end());
  } else {
    data.answer = std::get<proto::FileError>(frame);
  }
  (void)tx->try_send(ConsoleAnswer{std::move(data)});
}

void ConsoleRequests::close() {
  // Declared outside the block so that the senders are destroyed after the lock is released.
  std::map<std::uint32_t, base::Sender<ConsoleAnswer>> gone;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    gone.swap(pending_);
  }
}

std::size_t ConsoleRequests::waiting() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace quillet::link::console
