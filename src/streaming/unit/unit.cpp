#include "streaming/unit/unit.h"

namespace brisol::unit {

Unit::~Unit() = default;

}  // namespace brisol::unit
