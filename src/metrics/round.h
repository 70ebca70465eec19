// Decimal rounding of the percentages and rates the metric samplers send.
#ifndef MONITOR_METRICS_ROUND_H_
#define MONITOR_METRICS_ROUND_H_

namespace monitor {

// Rounds `value` to `places` decimal places: value × 10^places rounded to the
// nearest whole number, halves away from zero, divided by 10^places. The
// rounding acts on the binary product, so 0.00015 gives 0.0001 (its product
// falls just short of a half). Zero of either sign gives +0; NaN and
// infinities pass through; a value so large that the product overflows is
// already whole at that scale and comes back unchanged. Pure.
double RoundToNearest(double value, int places);

}  // namespace monitor

#endif  // MONITOR_METRICS_ROUND_H_
