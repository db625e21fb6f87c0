// Does this processor (or the emulator running this 32-bit program) keep a double
// exact on its way through an x87 register while the precision control is set to
// 24 bits? The 32-bit calling convention returns a double in st(0), and the engine
// runs with single precision control (see synth/units/fp_env.cpp). Loads and stores of a
// double are exact on every x86 processor whatever the precision control; some
// versions of qemu-i386 round the loaded value to the precision control instead.
// Exit status 0: exact; 1: the double was rounded (the emulator's fault).
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Not inlined and not analysed across the call, so that the compiler keeps the
// calling convention (a local function may otherwise return in an SSE register).
__attribute__((noipa)) double third(double x) { return x / 3.0; }

uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

}  // namespace

int main() {
#if defined(__i386__)
    volatile double one = 1.0;
    const double extended = third(one);
    uint16_t control = 0;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    const uint16_t single = uint16_t(control & ~0x0300);
    __asm__ volatile("fldcw %0" : : "m"(single));
    const double under_single = third(one);
    __asm__ volatile("fldcw %0" : : "m"(control));
    if (bits(extended) != bits(under_single)) {
        std::printf("a double returned under single precision control: %016llx, not %016llx\n",
                    static_cast<unsigned long long>(bits(under_single)),
                    static_cast<unsigned long long>(bits(extended)));
        return 1;
    }
    std::printf("doubles pass through x87 registers exactly\n");
#else
    std::printf("not a 32-bit x86 build: no x87 returns\n");
#endif
    return 0;
}
