// The panel's page, its script and its style sheet, built into the station.
#pragma once

#include <string>

namespace station {

const std::string &web_asset_panel_html();
const std::string &web_asset_panel_js();
const std::string &web_asset_panel_css();

}  // namespace station
