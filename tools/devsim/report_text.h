#pragma once
// devsim report FILE: a saved run report (devsim run --report FILE) as text
// for people: how the run ended, the watchdog, and the stub commands,
// signals and system-log messages in the order they happened.
#include <string>

namespace qv::devsim {

// Renders the report JSON `json` as text. False, with `error` set, when it
// is not a devsim report.
[[nodiscard]] bool RenderReportText(const std::string& json, std::string& text, std::string& error);

}  // namespace qv::devsim
