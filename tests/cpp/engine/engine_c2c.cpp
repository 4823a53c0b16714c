// The complex transforms and chirp-z plans of engine_instances.hpp (the real transforms in a file
// of their own, so that the two build at once).
#include "engine_instances.hpp"

namespace welkor::cpu_engine {
template WELKOR_ENGINE_C2C(float);
template WELKOR_ENGINE_C2C(double);
template WELKOR_ENGINE_BLUESTEIN(float);
template WELKOR_ENGINE_BLUESTEIN(double);
}  // namespace welkor::cpu_engine
