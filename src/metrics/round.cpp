#include "metrics/round.h"

#include <cmath>

namespace monitor {

double RoundToNearest(double value, int places) {
  if (value == 0) return 0.0;  // -0.0 too
  const double scale = std::pow(10.0, places);
  const double product = value * scale;
  if (std::isinf(product) && std::isfinite(value)) return value;
  return std::round(product) / scale;  // std::round: halves away from zero
}

}  // namespace monitor
