/*
 * Builds the update status the process starts with and writes any such status as one JSON object.
 * write_update_status opens the object and writes the common members, then visits the state
 * variant, and StateWriter adds that state's members to the same open object. The order of the
 * calls is the order of the members in the output.
 */
#include "quillet/app/shell/update_status.hpp"

#include "quillet/version.hpp"

namespace quillet::shell {
namespace {

std::string_view problem_name(UpdateProblem::Kind k) {
  switch (k) {
    case UpdateProblem::Kind::network: return "network";
    case UpdateProblem::Kind::corrupted: return "corrupted";
    case UpdateProblem::Kind::declined: return "declined";
    case UpdateProblem::Kind::noPermission: return "noPermission";
    case UpdateProblem::Kind::install: return "install";
  }
  // Reached only by a value outside the enumerators.
  return "network";
}

// Only these three fields go out; the file's address, name, size and hash and the notes are left
// out.
void write_release(proto::JsonWriter& w, const UpdateRelease& r) {
  w.begin_object().member("version", r.version).key("prerelease").boolean(r.prerelease).member("page", r.page);
  w.end_object();
}

void write_problem(proto::JsonWriter& w, const UpdateProblem& p) {
  w.begin_object().member("kind", problem_name(p.kind));
  // For the other kinds the member is left out altogether, even if detail holds text.
  if (p.kind == UpdateProblem::Kind::network || p.kind == UpdateProblem::Kind::install) w.member("detail", p.detail);
  w.end_object();
}

// Writes members only, so the caller must have an object open and must close it. Each alternative
// of UpdateState needs an overload here, or std::visit doesn't compile.
struct StateWriter {
  proto::JsonWriter& w;
  void operator()(const update_state::Idle&) const { w.member("state", "idle"); }
  void operator()(const update_state::Checking&) const { w.member("state", "checking"); }
  void operator()(const update_state::UpToDate&) const { w.member("state", "upToDate"); }
  void operator()(const update_state::Available& s) const {
    w.member("state", "available").key("release");
    write_release(w, s.release);
  }
  void operator()(const update_state::Downloading& s) const {
    w.member("state", "downloading").key("release");
    write_release(w, s.release);
    w.member_u64("received", s.received).member_u64("total", s.total);
  }
  void operator()(const update_state::Installing& s) const {
    w.member("state", "installing").key("release");
    write_release(w, s.release);
  }
  void operator()(const update_state::Failed& s) const {
    w.member("state", "failed").key("problem");
    write_problem(w, s.problem);
    // The key is written in either case, so a failure without a release, such as a failed check,
    // carries null instead of lacking the member.
    w.key("release");
    if (s.release) {
      write_release(w, *s.release);
    } else {
      w.null();
    }
  }
};

}  // namespace

UpdateStatus startup_update_status(const config::Settings& settings, bool can_install) {
  return UpdateStatus{.state = update_state::Idle{},
                      .current = QUILLET_VERSION,
                      .enabled = false,
                      .channel = settings.update_channel,
                      .auto_check = settings.check_updates,
                      .can_install = can_install};
}

void write_update_status(proto::JsonWriter& w, const UpdateStatus& s) {
  w.begin_object().key("enabled").boolean(s.enabled).member("current", s.current);
  w.member("channel", s.channel == UpdateChannel::Prerelease ? "prerelease" : "stable");
  w.key("autoCheck").boolean(s.auto_check).key("canInstall").boolean(s.can_install);
  std::visit(StateWriter{w}, s.state);
  w.end_object();
}

std::string update_status_json(const UpdateStatus& s) {
  std::string out;
  // The writer fills out through a reference, so the string is complete once the object is closed.
  proto::JsonWriter w(out);
  write_update_status(w, s);
  return out;
}

}  // namespace quillet::shell
