/*
 * Converts between TOML date-times and milliseconds since 1970 by way of a day count and the
 * seconds within that day. Both directions use floor division, so instants before 1970 land on the
 * right day. The two calendar helpers count years from March, which puts the leap day last.
 */
#include "quillet/app/config/toml_datetime.hpp"

namespace quillet::config {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// TOML writes a year with exactly four digits.
constexpr std::int64_t kLastYear = 9999;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // March is month 0 here, so January and February belong to the year before. For 1970-01-01 that
  // gives y 1969, era 4, yoe 369 and doy 306, and the sum below comes to day 0.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

toml::Date civil_from_days(std::int64_t z, std::int64_t& year) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return toml::Date{0, static_cast<int>(m), static_cast<int>(d)};
}

}  // namespace

std::optional<std::int64_t> toml_datetime_to_millis(const toml::Datetime& d) {
  if (!d.date) return std::nullopt;
  std::int64_t seconds = days_from_civil(d.date->year, d.date->month, d.date->day) * kSecondsPerDay;
  if (d.time) seconds += d.time->hour * 3600 + d.time->minute * 60 + d.time->second;
  // Local time minus its offset is UTC: 12:00 at +02:00 has offset 120, so 7200 s go and 10:00 is
  // left.
  if (d.offset_minutes) seconds -= std::int64_t{*d.offset_minutes} * 60;
  return seconds * 1000;
}

std::optional<toml::Datetime> millis_to_toml_datetime(std::int64_t millis) {
  if (millis == 0) return std::nullopt;
  // For -1 ms this gives second -1, day -1 and of_day 86399, which is 23:59:59 on the last day of
  // 1969.
  const std::int64_t seconds = floor_div(millis, 1000);
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t of_day = seconds - days * kSecondsPerDay;
  std::int64_t year = 0;
  toml::Date date = civil_from_days(days, year);
  if (year < 0 || year > kLastYear) return std::nullopt;
  date.year = static_cast<int>(year);
  toml::Datetime out;
  out.date = date;
  out.time = toml::Time{static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                        static_cast<int>(of_day % 60), 0};
  out.offset_minutes = 0;
  return out;
}

}  // namespace quillet::config
