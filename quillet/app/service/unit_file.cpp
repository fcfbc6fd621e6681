/*
 * Builds the paths and texts of the unit and the polkit rule, and reads the program back out of an
 * installed unit. Nothing here writes to disk. `root` is put before the fixed paths, so a folder
 * other than / can stand for the system. unit_file_text and installed_unit_program are the two
 * directions of one format: what one quotes into ExecStart, the other must split again.
 */
#include "quillet/app/service/unit_file.hpp"

#include <fmt/format.h>

#include "quillet/app/config/store.hpp"
#include "quillet/platform/linux/systemd/unit_syntax.hpp"

namespace quillet::service {

std::filesystem::path unit_file_path(const std::filesystem::path& root) {
  return root / "etc/systemd/system/quillet.service";
}

std::filesystem::path polkit_rule_path(const std::filesystem::path& root) {
  return root / "etc/polkit-1/rules.d/50-quillet.rules";
}

base::Result<std::string> unit_file_text(const std::filesystem::path& program) {
  // Quoted for systemd's own syntax, as a plain space in the path would otherwise end the
  // program's name.
  auto quoted = QUILLET_TRY(platform::systemd::exec_argument(program.string()), "the program's path");
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=systemd-logind.service\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} --service\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=15\n"
      "\n"
      "[Install]\n"
      "WantedBy=graphical.target\n",
      kServiceDescription, quoted);
}

std::string polkit_rule_text() {
  // The unit's name here must stay equal to the file name in unit_file_path. For other actions,
  // units or verbs the function returns nothing, which leaves the decision to polkit's other
  // rules.
  return R"(// Quillet: the users at this computer may start and stop the Quillet service.
polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.systemd1.manage-units" &&
        action.lookup("unit") == "quillet.service" &&
        (action.lookup("verb") == "start" || action.lookup("verb") == "stop") &&
        subject.local && subject.active) {
        return polkit.Result.YES;
    }
});
)";
}

base::Result<std::optional<std::filesystem::path>> installed_unit_program(const std::filesystem::path& root) {
  const auto path = unit_file_path(root);
  // A missing file comes back as empty text and means not installed; a file without ExecStart is
  // an error instead.
  auto text = QUILLET_TRY(config::read_text(path), "can't read {}", path.string());
  if (!text) return std::nullopt;
  const auto exec = platform::systemd::unit_value(*text, "Service", "ExecStart");
  if (!exec) return base::fail("{} names no program", path.string());
  auto args = QUILLET_TRY(platform::systemd::split_exec_line(*exec), "can't read {}", path.string());
  // Only the first word is the program: "/opt/quillet --service" gives "/opt/quillet".
  return std::optional<std::filesystem::path>(args.front());
}

}  // namespace quillet::service
