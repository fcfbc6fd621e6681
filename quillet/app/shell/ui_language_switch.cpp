/*
 * Swaps the process's language, hands the saving to the service or to a job of its own, and
 * touches the status last, so that whoever reacts to the refresh already finds the new language.
 */
#include "quillet/app/shell/ui_language_switch.hpp"

#include "quillet/base/log.hpp"

namespace quillet::shell {
namespace {
const base::log::Target kLanguageLog{"quillet_lib"};
}  // namespace

void switch_ui_language(ShellApp& app, config::UiLanguage language) {
  // The exchange returns the old value, so only a real change is logged.
  const auto previous = app.language->exchange(language);
  if (previous != language) {
    QLOG_INFO_F(kLanguageLog,
                (base::log::Fields{base::log::field("lang", language == config::UiLanguage::Zh ? "Zh" : "En")}),
                "switching UI language");
  }
  if (app.state.service_client) {
    // The service owns config.toml; the pipe client resends it after a
    // reconnection.
    (void)app.push_agent(service::to_agent::SetLanguage{language});
  } else {
    app.spawn_job([store = app.store, language] { save_language_or_warn(*store, language); });
  }
  app.state.status.modify([](StatusValue&) {});
}

}  // namespace quillet::shell
