// The fleet view's page, its script and its style sheet, built into the station.
#pragma once

#include <string>

namespace station {

const std::string &web_asset_fleet_html();
const std::string &web_asset_fleet_js();
const std::string &web_asset_fleet_css();

}  // namespace station
