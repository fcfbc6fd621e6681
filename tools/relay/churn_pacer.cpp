/*
 * Paces streams and connections with token buckets kept by network and by prefix. Stream buckets
 * may go below zero and answer with a time to wait for; connection buckets answer yes or no.
 * Buckets are made on first use and dropped once full again, since a full bucket behaves like a
 * new one. The caller passes in the time, and no method here waits.
 */
#include "tools/relay/churn_pacer.hpp"

#include <algorithm>
#include <chrono>

namespace quillet::tools::relay {

// Far more networks and prefixes than the relay's connections come from:
// past it, the refilled ones go at once.
constexpr std::size_t kRememberedBeforeSweep = 65536;

// An earlier or equal time changes nothing, so last_ never moves back and no stretch of time is
// credited twice.
void AheadBucket::refill(base::TimePoint now) {
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(rate_.burst, tokens_ + seconds * rate_.per_second);
  last_ = now;
}

// The debt gives the place in line. With a burst of 256 at 64 a second, the 257th taker at one
// instant leaves -1 and waits 1/64 s, the 258th leaves -2 and waits 2/64 s.
base::TimePoint AheadBucket::take(base::TimePoint now) {
  refill(now);
  tokens_ -= 1;
  if (tokens_ >= 0) return now;
  // A bucket that never refills keeps its taker waiting as long as any wait.
  const double seconds = rate_.per_second > 0 ? -tokens_ / rate_.per_second : 86400.0;
  return now + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
}

// In debt this moves the balance towards zero, so later takers wait less; times already handed out
// don't change.
void AheadBucket::give_back(base::TimePoint now) {
  refill(now);
  tokens_ = std::min(rate_.burst, tokens_ + 1);
}

// Works out the refill without storing it, so that asking changes nothing.
bool AheadBucket::full(base::TimePoint now) const {
  const double seconds = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0;
  return tokens_ + seconds * rate_.per_second >= rate_.burst;
}

bool AheadBucket::ready(base::TimePoint now) const {
  const double seconds = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0;
  return std::min(rate_.burst, tokens_ + seconds * rate_.per_second) >= 1;
}

// Looks buckets up without making them. A missing one counts as ready, because it would start with
// its whole burst.
bool ChurnPacer::stream_ready(const Address& address, base::TimePoint now) const {
  auto ready = [&](const std::map<Address, AheadBucket>& buckets, const Address& key) {
    auto it = buckets.find(key);
    return it == buckets.end() || it->second.ready(now);
  };
  return ready(stream_networks_, network_of(address)) && ready(stream_prefixes_, prefix_of(address));
}

AheadBucket& ChurnPacer::stream_bucket(const Address& address, Level level, base::TimePoint now) {
  const bool network = level == Level::network;
  auto& buckets = network ? stream_networks_ : stream_prefixes_;
  const Address key = network ? network_of(address) : prefix_of(address);
  auto [it, fresh] = buckets.try_emplace(key);
  // try_emplace puts in a default bucket with no tokens, so a fresh one is replaced at once by one
  // filled to its limit.
  if (fresh) it->second = AheadBucket(network ? limits_.streams_per_network : limits_.streams_per_prefix, now);
  return it->second;
}

base::TimePoint ChurnPacer::stream_turn(const Address& address, Level level, base::TimePoint now) {
  // Swept before the bucket is fetched: a fresh bucket is full, and a sweep after that would erase
  // it under the reference.
  if (stream_networks_.size() + stream_prefixes_.size() >= kRememberedBeforeSweep) forget_refilled(now);
  return stream_bucket(address, level, now).take(now);
}

void ChurnPacer::give_back(const Address& address, Level level, base::TimePoint now) {
  // A bucket forgotten meanwhile had refilled: nothing to give back to.
  const auto& buckets = level == Level::network ? stream_networks_ : stream_prefixes_;
  const Address key = level == Level::network ? network_of(address) : prefix_of(address);
  if (!buckets.contains(key)) return;
  stream_bucket(address, level, now).give_back(now);
}

void ChurnPacer::carried(const Address& address, base::TimePoint now) {
  give_back(address, Level::network, now);
  give_back(address, Level::prefix, now);
  const Address network = network_of(address);
  // Keeps credit only for networks that have a stream bucket, the same rule forget_refilled
  // restores after a sweep.
  if (!stream_networks_.contains(network)) return;
  auto& unspent = carried_unspent_[network];
  // Capped at the network's burst: with a burst of 8, 50 carried lanes leave credit for 8
  // refusals.
  unspent = std::min<std::size_t>(unspent + 1, static_cast<std::size_t>(limits_.streams_per_network.burst));
}

bool ChurnPacer::refused_in_session(const Address& address, base::TimePoint now) {
  auto it = carried_unspent_.find(network_of(address));
  if (it == carried_unspent_.end()) return false;
  // Spent entries are erased, so with a burst of at least 1 the count found here is at least 1 and
  // the decrement can't wrap.
  if (--it->second == 0) carried_unspent_.erase(it);
  give_back(address, Level::network, now);
  give_back(address, Level::prefix, now);
  return true;
}

bool ChurnPacer::admit_connection(const Address& address, base::TimePoint now) {
  if (connection_networks_.size() + connection_prefixes_.size() >= kRememberedBeforeSweep) forget_refilled(now);
  auto bucket = [&](std::map<Address, TokenBucket>& buckets, const Address& key, Rate rate) -> TokenBucket& {
    auto [it, fresh] = buckets.try_emplace(key);
    if (fresh) it->second = TokenBucket(rate, now);
    return it->second;
  };
  auto& network = bucket(connection_networks_, network_of(address), limits_.connections_per_network);
  auto& prefix = bucket(connection_prefixes_, prefix_of(address), limits_.connections_per_prefix);
  // A network past its own rate takes nothing from its prefix.
  if (!network.ready(now) || !prefix.ready(now)) return false;
  // Both were asked before either is taken from, so a network also keeps its token when it is the
  // prefix that has none.
  return network.take(now) && prefix.take(now);
}

void ChurnPacer::forget_refilled(base::TimePoint now) {
  std::erase_if(stream_networks_, [&](const auto& b) { return b.second.full(now); });
  std::erase_if(stream_prefixes_, [&](const auto& b) { return b.second.full(now); });
  // Has to follow the sweep of stream_networks_, since it drops the credit of the networks just
  // erased there.
  std::erase_if(carried_unspent_, [&](const auto& c) { return !stream_networks_.contains(c.first); });
  std::erase_if(connection_networks_, [&](const auto& b) { return b.second.full(now); });
  std::erase_if(connection_prefixes_, [&](const auto& b) { return b.second.full(now); });
}

// Counts map entries, so one network with a stream bucket, credit and a connection bucket counts
// three times.
std::size_t ChurnPacer::remembered() const {
  return stream_networks_.size() + stream_prefixes_.size() + carried_unspent_.size() +
         connection_networks_.size() + connection_prefixes_.size();
}

}  // namespace quillet::tools::relay
