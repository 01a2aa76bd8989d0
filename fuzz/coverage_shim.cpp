// Edge coverage for libFuzzer from GCC's basic-block callbacks.
//
// GCC instruments with -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc() at every block; the libFuzzer runtime refuses
// that callback, so the fuzz targets are linked with
// --wrap=__sanitizer_cov_trace_pc and the calls land here instead. Each
// caller address is folded into a table of 8-bit counters that libFuzzer
// reads as its features, the same table clang's inline counters would fill.
// Comparisons (trace-cmp) reach libFuzzer directly.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(64) std::uint8_t counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} const registered;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 18)) & (kCounters - 1)];
}

// GCC also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
