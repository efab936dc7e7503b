// PTIMER: the chip's time counter, running at the core clock scaled by
// denominator / numerator, and its alarm interrupt.
#include <algorithm>

#include "nv2a/device/nv2a_private.h"

namespace {

constexpr uint32_t PTIMER_INTR_0 = 0x100;
constexpr uint32_t PTIMER_INTR_EN_0 = 0x140;
constexpr uint32_t PTIMER_NUMERATOR = 0x200;
constexpr uint32_t PTIMER_DENOMINATOR = 0x210;
constexpr uint32_t PTIMER_TIME_0 = 0x400;
constexpr uint32_t PTIMER_TIME_1 = 0x410;
constexpr uint32_t PTIMER_ALARM_0 = 0x420;

constexpr uint32_t ALARM = 1;
// The time value has 61 bits; its low 5 are always 0.
constexpr uint64_t TIME_MASK = (1ull << 61) - 1;
constexpr uint64_t TIME_HIGH = 0x1FFFFFFF00000000ull;
constexpr uint64_t TIME_LOW_MASK = 0xFFFFFFE0ull;
constexpr uint64_t HALF_RANGE = 1ull << 60;
constexpr uint64_t NS_PER_S = 1000000000;

using u128 = unsigned __int128;

uint64_t core_clock(const NV2ADeviceState* d) { return d->pramdac.core_clock_freq; }

// With a zero numerator, denominator or core clock the counter cannot be
// derived from the clock: time stands still and no alarm is scheduled.
bool stopped(const NV2ADeviceState* d) {
  return d->ptimer.numerator == 0 || d->ptimer.denominator == 0 || core_clock(d) == 0;
}

uint64_t clock_ticks(const NV2ADeviceState* d, int64_t now) {
  if (stopped(d)) return 0;
  u128 clocks = static_cast<u128>(std::max<int64_t>(now, 0)) * core_clock(d) / NS_PER_S;
  return static_cast<uint64_t>(clocks * d->ptimer.denominator / d->ptimer.numerator);
}

uint64_t time_value(const NV2ADeviceState* d, uint64_t ticks) {
  return ((ticks + d->ptimer.time_offset) << 5) & TIME_MASK;
}

// The next time after v whose low word is that of low.
uint64_t next_with_low(uint64_t v, uint64_t low) {
  uint64_t a = low & TIME_LOW_MASK;
  uint64_t t = (v & TIME_HIGH) | a;
  if (a <= (v & 0xFFFFFFFFull)) t += 1ull << 32;
  return t & TIME_MASK;
}

// How far the alarm lies ahead of v; 0 when it is at or behind v.
uint64_t alarm_distance(uint64_t alarm, uint64_t v) {
  uint64_t dist = ((alarm - v) & TIME_MASK) & ~0x1Full;
  return dist >= HALF_RANGE ? 0 : dist;
}

// True when the alarm came: pending is set and the alarm moved on one period.
bool alarm_check(NV2ADeviceState* d, uint64_t v) {
  NV2APtimerState& t = d->ptimer;
  if (alarm_distance(t.alarm_time, v) != 0) return false;
  t.pending |= ALARM;
  t.alarm_time = next_with_low(v, t.alarm_time);
  nv2a_update_irq(d);
  return true;
}

void reschedule(NV2ADeviceState* d) {
  NV2APtimerState& t = d->ptimer;
  if (!(t.enabled & ALARM)) {
    timer_del(&t.timer);
    return;
  }
  int64_t now = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
  uint64_t v = time_value(d, clock_ticks(d, now));
  alarm_check(d, v);
  if (stopped(d)) {
    timer_del(&t.timer);
    return;
  }
  uint64_t ticks_to_go = alarm_distance(t.alarm_time, v) / 32;
  u128 clocks = (static_cast<u128>(ticks_to_go) * t.numerator + t.denominator - 1) / t.denominator;
  u128 ns = (clocks * NS_PER_S + core_clock(d) - 1) / core_clock(d);
  u128 room = static_cast<u128>(INT64_MAX - std::max<int64_t>(now, 0));
  int64_t wait = static_cast<int64_t>(std::min<u128>(std::max<u128>(ns, 1), room));
  timer_mod(&t.timer, now + wait);
}

void reschedule_if_armed(NV2ADeviceState* d) {
  if (timer_pending(&d->ptimer.timer)) reschedule(d);
}

// A time value written by the guest becomes the offset to the clock's ticks.
void set_time(NV2ADeviceState* d, uint64_t v, uint64_t ticks) {
  d->ptimer.time_offset = (v & TIME_MASK) / 32 - ticks;
  reschedule_if_armed(d);
}

void alarm_fired(void* opaque) {
  NV2ADeviceState* d = static_cast<NV2ADeviceState*>(opaque);
  int64_t now = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
  alarm_check(d, time_value(d, clock_ticks(d, now)));
  reschedule(d);
}

}  // namespace

void ptimer_init(NV2APtimerState* t) {
  timer_init_ns(&t->timer, QEMU_CLOCK_VIRTUAL, alarm_fired, nv2a_vk_state());
  ptimer_reset(t);
}

void ptimer_reset(NV2APtimerState* t) {
  t->alarm_time = 0;
  t->time_offset = 0;
  t->numerator = 1;
  t->denominator = 1;
  timer_del(&t->timer);
}

uint64_t ptimer_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  NV2APtimerState& t = d->ptimer;
  int64_t now = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
  uint64_t ticks = clock_ticks(d, now);
  switch (addr) {
    case PTIMER_INTR_0:
      if (alarm_check(d, time_value(d, ticks))) reschedule(d);
      return t.pending;
    case PTIMER_INTR_EN_0: return t.enabled;
    case PTIMER_NUMERATOR: return t.numerator;
    case PTIMER_DENOMINATOR: return t.denominator;
    case PTIMER_TIME_0: return time_value(d, ticks) & 0xFFFFFFFFull;
    case PTIMER_TIME_1: return ((ticks + t.time_offset) >> 27) & 0x1FFFFFFF;
    case PTIMER_ALARM_0: return t.alarm_time & 0xFFFFFFFFull;
    default: return 0;
  }
}

void ptimer_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  NV2APtimerState& t = d->ptimer;
  uint32_t v32 = static_cast<uint32_t>(val);
  int64_t now = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
  uint64_t ticks = clock_ticks(d, now);
  uint64_t v = time_value(d, ticks);
  switch (addr) {
    case PTIMER_INTR_0:
      t.pending &= ~v32;
      nv2a_update_irq(d);
      break;
    case PTIMER_INTR_EN_0:
      t.enabled = v32;
      if (t.enabled & ALARM) {
        alarm_check(d, v);
        reschedule(d);
      } else {
        timer_del(&t.timer);
      }
      nv2a_update_irq(d);
      break;
    case PTIMER_NUMERATOR:
      t.numerator = v32;
      reschedule_if_armed(d);
      break;
    case PTIMER_DENOMINATOR:
      t.denominator = v32;
      reschedule_if_armed(d);
      break;
    case PTIMER_TIME_0: set_time(d, (v & TIME_HIGH) | (v32 & TIME_LOW_MASK), ticks); break;
    case PTIMER_TIME_1:
      set_time(d, (static_cast<uint64_t>(v32 & 0x1FFFFFFF) << 32) | (v & 0xFFFFFFFFull), ticks);
      break;
    case PTIMER_ALARM_0:
      t.alarm_time = next_with_low(v, v32);
      reschedule(d);
      break;
    default: break;
  }
}
