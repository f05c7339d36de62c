// The configuration's geodata mode is the geo data's own setting, so the defaults and the GEOIP
// rules never disagree.
#include "engine/component/geodata/geodata.h"
#include "engine/config/raw_config.h"

namespace veyra::config {

bool GeodataMode() { return component::geodata::GeodataMode(); }
void SetGeodataMode(bool on) { component::geodata::SetGeodataMode(on); }

}  // namespace veyra::config
