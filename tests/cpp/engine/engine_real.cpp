// The real transforms of engine_instances.hpp.
#include "engine_instances.hpp"

namespace welkor::cpu_engine {
template WELKOR_ENGINE_RFFT(float);
template WELKOR_ENGINE_RFFT(double);
template WELKOR_ENGINE_IRFFT(float);
template WELKOR_ENGINE_IRFFT(double);
}  // namespace welkor::cpu_engine
