// The push-buffer scanner and the CPU executor's methods. Their state lives
// for the process and their switches are read once, so every case runs in a
// forked child with its own guest layout and prints what the test compares.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/memory.h"
#include "nv2a/device/nv2a_pb.h"
#include "nv2a/device/pb_private.h"
#include "tests/kit/child.h"
#include "tests/kit/layout.h"
#include "tests/kit/pushbuf.h"

namespace {

// Drives two consumers of NV2A command words and compares what they print. The scanner tests write
// command words into guest memory and have nv2a_pb_scan walk them, while most executor tests skip
// the scanner and send single methods through m. Counters and executor state change only in the
// child, so each body must print its facts there, and the parent matches strings in the captured
// output. A test therefore has to set the switches before the first scan, write memory before
// scanning it, and print last.
constexpr uint32_t CONTIG = 0x80000000u;
constexpr uint32_t PB = 0x84000000u;     // top-level push buffer (contiguous arena)
constexpr uint32_t SUB = 0x84800000u;    // a sub-buffer
// Calls and jumps carry offsets into the contiguous arena, not guest addresses: 0x84800000 -
// 0x80000000 = 0x04800000.
constexpr uint32_t SUB_PHYS = SUB - CONTIG;

// Valid only where guest memory is mapped, here inside an in_child body. The address is not
// range-checked.
uint8_t* host(uint32_t va) { return static_cast<uint8_t*>(xbox_GetMemoryOffset()) + va; }

// Copies words in host byte order, which matches the guest's only on a little-endian host.
void put_words(uint32_t va, const std::vector<uint32_t>& words) { memcpy(host(va), words.data(), 4 * words.size()); }

// Runs body in a child with a guest layout and the given switches set (after
// the layout, so the kernel's watcher never reports on its own).
testkit::ChildResult in_child(const std::vector<const char*>& env, const std::function<void()>& body) {
  // Status 2 means that the guest layout could not be set up, so the body never ran. A finished
  // body gives 0, which lets the parent's status check tell a broken setup from wrong output.
  return testkit::run_child([&] {
    testkit::Layout layout(testkit::layout_spec());
    if (!layout.ok()) return 2;
    for (const char* name : env) setenv(name, "1", 1);
    body();
    // Text still in the stdio buffers would be lost if the child ended without running the normal
    // exit steps.
    fflush(stdout);
    fflush(stderr);
    return 0;
  });
}

// The wanted strings in ScanCase repeat this format exactly, so a change here has to be made there
// too. Five 10-digit counts, one 11-character int and the fixed text come to 103 characters, which
// fits the buffer.
std::string stats_line() {
  const NV2APbScanStats s = nv2a_pb_scan_stats();
  char buf[160];
  snprintf(buf, sizeof buf, "seg %u words %u jumps %u calls %u unrec %u entries %d\n", s.segments, s.words, s.jumps,
           s.calls, s.unrecognised, s.entries);
  return buf;
}

// run is called only in the child. want keeps its newline so that "entries 1" cannot match the
// start of "entries 10".
struct ScanCase {
  const char* name;
  std::function<void()> run;  // writes guest memory and scans
  const char* want;           // the stats line
};

// The edge list of the walk: windows, jumps, calls, returns, headers.
TEST(PbScan, WalkEdgeCases) {
  using namespace testkit;
  // In these lines, words counts every command word read, including jumps, calls, returns and
  // parameters, while entries counts distinct pairs of subchannel and method.
  const ScanCase cases[] = {
      {"end equal to or below start walks nothing", [] {
         // Taken as an unsigned difference, the second stretch would be 0xFFFFFFF8 bytes long, so
         // the zero counts show that the order of the addresses is respected.
         nv2a_pb_scan(PB, PB);
         nv2a_pb_scan(PB + 8, PB);
       }, "seg 0 words 0 jumps 0 calls 0 unrec 0 entries 0\n"},
      {"a 5 MiB stretch is walked to its first 4 MiB", [] {
         // Zero words are method headers with no parameters.
         nv2a_pb_scan(PB, PB + (5u << 20));
       }, "seg 1 words 1048576 jumps 0 calls 0 unrec 0 entries 0\n"},
      {"a top-level jump ends the walk", [] {
         // Only the jump is read. The method behind it lies inside the stretch but leaves no
         // entry.
         put_words(PB, {pb_jump(0x100), pb_method(0, 0x100, 1), 0});
         nv2a_pb_scan(PB, PB + 12);
       }, "seg 1 words 1 jumps 1 calls 0 unrec 0 entries 0\n"},
      {"a call into a sub-buffer ending in a return", [] {
         // Six words: the call, three in the sub-buffer up to its return, then the two after the
         // call. Method 0x104 sits behind the return and is never reached, leaving 0x100 and 0x200
         // as the two entries.
         put_words(SUB, {pb_method(0, 0x100, 1), 7, pb_return(), pb_method(0, 0x104, 1), 9});
         put_words(PB, {pb_call(SUB_PHYS), pb_method(0, 0x200, 1), 5});
         nv2a_pb_scan(PB, PB + 12);
       }, "seg 1 words 6 jumps 0 calls 1 unrec 0 entries 2\n"},
      {"a jump inside a sub-buffer opens a fresh window; a call there is a word", [] {
         // The inner call adds to words but not to calls, so calls stays at 1 for the top-level
         // one. The walk reads the call, two words at SUB and three at the jump's target.
         put_words(SUB, {pb_call(0x100), pb_jump(SUB_PHYS + 0x1000)});
         put_words(SUB + 0x1000, {pb_method(0, 0x100, 1), 1, pb_return()});
         put_words(PB, {pb_call(SUB_PHYS)});
         nv2a_pb_scan(PB, PB + 4);
       }, "seg 1 words 6 jumps 1 calls 1 unrec 0 entries 1\n"},
      {"an old-form jump", [] {
         put_words(PB, {pb_jump_old(0x100), 0});
         nv2a_pb_scan(PB, PB + 8);
       }, "seg 1 words 1 jumps 1 calls 0 unrec 0 entries 0\n"},
      {"bits 17..16 = 01 is unrecognised and its parameters are read as commands", [] {
         // The parameter 0x00000103 has both low bits set, so it is no valid command either.
         // Skipping it as a parameter would give unrec 1 instead of 2.
         put_words(PB, {pb_method(0, 0x100, 1) | 0x10000, 0x00000103});
         nv2a_pb_scan(PB, PB + 8);
       }, "seg 1 words 2 jumps 0 calls 0 unrec 2 entries 0\n"},
      {"a header cut at the end of the stretch", [] {
         // The stretch holds the header and one of its three parameters. Only 0x100 is recorded;
         // 0x104 and 0x108 would need the words past the end.
         put_words(PB, {pb_method(0, 0x100, 3), 1, 2, 3});
         nv2a_pb_scan(PB, PB + 8);
       }, "seg 1 words 2 jumps 0 calls 0 unrec 0 entries 1\n"},
      {"a call target beyond the 128 MiB window ends that walk", [] {
         // 0x0A000000 is 160 MiB. The call is still counted, nothing is read at its target, and
         // the walk goes on behind the call with the header and its parameter.
         put_words(PB, {pb_call(0x0A000000), pb_method(0, 0x100, 1), 1});
         nv2a_pb_scan(PB, PB + 12);
       }, "seg 1 words 3 jumps 0 calls 1 unrec 0 entries 1\n"},
      {"a stretch running off the window's end stops there", [] {
         // These are the last 8 bytes of the window. The end passed to the scan lies 0x100 bytes
         // further, yet only two words are read.
         put_words(CONTIG + 0x08000000 - 8, {pb_method(0, 0x100, 1), 1});
         nv2a_pb_scan(CONTIG + 0x08000000 - 8, CONTIG + 0x08000000 + 0x100);
       }, "seg 1 words 2 jumps 0 calls 0 unrec 0 entries 1\n"},
  };
  for (const ScanCase& c : cases) {
    auto r = in_child({"RECOMP_PB_SCAN"}, [&] {
      c.run();
      fputs(stats_line().c_str(), stdout);
    });
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_TRUE(testkit::output_has(r.output, c.want)) << c.name << "\n" << r.output;
  }
}

// Incrementing and non-incrementing headers record their methods as the
// inventory shows them, and the report lists them with labels.
TEST(PbScan, HeadersAndReport) {
  auto r = in_child({"RECOMP_PB_SCAN"}, [] {
    // The non-incrementing header sends three parameters to 0x1818, giving one entry with count 3.
    // The incrementing one steps by 4 and gives three entries with count 1.
    put_words(PB, {testkit::pb_method_ni(1, 0x1818, 3), 1, 2, 3, testkit::pb_method(0, 0x0200, 3), 4, 5, 6});
    nv2a_pb_scan(PB, PB + 32);
    // The accessor returns null past the last entry, which ends the loop.
    for (int i = 0; const NV2APbMethodCount* e = nv2a_pb_scan_entry(i); i++)
      printf("e %u %04X %u\n", e->subchannel, e->method, e->count);
    nv2a_pb_scan_report();
  });
  EXPECT_EQ(r.status, 0);
  for (const char* want : {"e 1 1818 3\n", "e 0 0200 1\n", "e 0 0204 1\n", "e 0 0208 1\n",
                           "[PB] 1 segments, 8 words, 0 jumps, 0 calls, 0 unrecognised -- 4 distinct",
                           "  [PB]   subch 1  method 0x1818  x3      INLINE_ARRAY\n",
                           "  [PB]   subch 0  method 0x0204  x1      SET_SURFACE_CLIP_VERTICAL\n"})
    EXPECT_TRUE(testkit::output_has(r.output, want)) << want << "\n" << r.output;
}

// The 4,097th distinct pair prints the truncation once; known pairs go on
// counting.
TEST(PbScan, InventoryFull) {
  auto r = in_child({"RECOMP_PB_SCAN"}, [] {
    std::vector<uint32_t> words;
    for (uint32_t sub = 0; sub < 3; sub++) {
      // 2,047 is the largest count an 11-bit field holds. Subchannels 0 and 1 fill 4,094 entries,
      // so the table is full after two methods of subchannel 2 and the remaining 2,045 find no
      // room.
      words.push_back(testkit::pb_method(sub, 0, 2047));
      for (int i = 0; i < 2047; i++) words.push_back(0);
    }
    // Subchannel 0 with method 0 was the first pair listed, so it must reach count 2 although the
    // table is full by now.
    words.push_back(testkit::pb_method(0, 0, 1));
    words.push_back(0);
    put_words(PB, words);
    nv2a_pb_scan(PB, PB + 4 * uint32_t(words.size()));
    printf("entries %d full %d first %u\n", nv2a_pb_scan_stats().entries, nv2a_pb_scan_stats().full,
           nv2a_pb_scan_entry(0)->count);
  });
  EXPECT_EQ(testkit::output_count(r.output, "[PB] method table full at 4096 -- inventory is truncated\n"), 1u)
      << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "entries 4096 full 1 first 2\n")) << r.output;
}

// With only the executor switched on the report has no inventory.
TEST(PbScan, ExecOnlyReportHasNoInventory) {
  auto r = in_child({"RECOMP_PB_EXEC"}, [] {
    // The high half, 0x0280, is the clip width 640 and the low half is its x offset 0. The
    // report's 640x0 thus shows that the scan handed the method to the executor.
    put_words(PB, {testkit::pb_method(0, 0x0200, 1), 0x02800000});
    nv2a_pb_scan(PB, PB + 8);
    nv2a_pb_scan_report();
  });
  EXPECT_TRUE(testkit::output_has(r.output, "[GPU] surface 0x00000000 pitch 0 clip 640x0+0+0")) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "[PB] 0 pushbuffer calls followed\n")) << r.output;
  EXPECT_FALSE(testkit::output_has(r.output, "distinct (subchannel, method) pairs")) << r.output;
}

// ---- Executor methods -----------------------------------------------------------------

NV2APbExecState& st() { return g_nv2a_pb; }

// Takes the subchannel last so that it can default to 0, whereas nv2a_pb_exec_method takes it
// first. Calling the executor directly needs no switch in the environment.
void m(uint32_t method, uint32_t p, uint32_t sub = 0) { nv2a_pb_exec_method(sub, method, p); }

// Each string in want is looked up on its own, so their order in the output is not checked.
struct MethodCase {
  const char* name;
  std::function<void()> run;  // drives methods and prints facts
  std::vector<const char*> want;
};

// The edge list of the methods.
TEST(PbExec, MethodEdgeCases) {
  const MethodCase cases[] = {
      {"subchannel 3 is only unhandled", [] {
         // On subchannel 0 the same two calls would set the primitive to 5 and the clip width to
         // 64.
         m(0x17FC, 5, 3);
         m(0x0200, 0x00400000, 3);
         printf("prim %u clip %u unhandled %u/%d\n", st().primitive, st().clip_w, st().unhandled_total,
                st().unhandled_entries);
       }, {"prim 0 clip 0 unhandled 2/2\n"}},
      {"draw arrays wraps indices in 16 bits", [] {
         // The top byte is the count less one and the rest is the first index: 3 gives four
         // indices starting at 0xFFFE.
         m(0x17FC, 5);
         m(0x1810, 0x0300FFFE);
         printf("n %u: %u %u %u %u\n", st().index_count, st().indices[0], st().indices[1], st().indices[2],
                st().indices[3]);
       }, {"n 4: 65534 65535 0 1\n"}},
      {"array elements stop two short of the list's end", [] {
         m(0x17FC, 5);
         for (int i = 0; i < 2047; i++) m(0x1800, 0x00010000);
         m(0x1800, 0x00030002);  // 4,094 listed: both halves fit
         m(0x1800, 0x00050004);  // 4,096 listed: nothing
         // Pairs alone never produce an odd count, so it is forced here. With one slot free
         // neither half may be stored, and the old values 2 and 3 in the last two slots prove it.
         st().index_count = 4095;
         m(0x1800, 0x00070006);
         printf("n %u last %u %u\n", st().index_count, st().indices[4094], st().indices[4095]);
       }, {"n 4095 last 2 3\n"}},
      {"inline words and vertices outside begin/end are dropped", [] {
         m(0x1818, 1);
         m(0x1508, 0);
         m(0x17FC, 5);
         m(0x1818, 2);
         printf("inline %u snapshots %u\n", st().inline_count, st().snapshot_count);
       }, {"inline 1 snapshots 0\n"}},
      {"the third word of 0x1500 ends a vertex with w = 1; attribute 2 alone never does", [] {
         // 0x1A2C is sent before the third word to show that it completes no vertex. No fourth
         // component of the position is sent, so the w of 1 is filled in by the executor.
         m(0x17FC, 5);
         m(0x1500, 0x3F800000);
         m(0x1504, 0x40000000);
         m(0x1A2C, 0x40400000);  // attribute 2 component 3
         m(0x1508, 0x40400000);
         float w;
         memcpy(&w, &st().inline_words[3], 4);
         printf("snapshots %u w %g\n", st().snapshot_count, static_cast<double>(w));
       }, {"snapshots 1 w 1\n"}},
      {"flip increment with modulo 0 and 2", [] {
         // With modulo 0 the write index just counts up to 2. With modulo 2 and a restart at 0 it
         // goes to 1 and back to 0, while flip_count keeps all four increments.
         m(0x012C, 0);
         m(0x012C, 0);
         printf("w0 %u ", st().flip_write);
         m(0x0128, 2);
         m(0x0124, 0);
         m(0x012C, 0);
         printf("%u ", st().flip_write);
         m(0x012C, 0);
         printf("%u flips %u\n", st().flip_write, st().flip_count);
       }, {"w0 2 1 0 flips 4\n"}},
      {"a linear stage is valid only after its rectangle and pitch", [] {
         m(0x1B00, 0x04000000);
         // Format 0x12 is linear, so the size exponents of 9 are ignored and the stage stays 0x0
         // until 0x1B1C gives its rectangle.
         m(0x1B04, 0x12 << 8 | 9u << 20 | 9u << 24);
         printf("a %u %ux%u ", st().stages[0].valid, st().stages[0].width, st().stages[0].height);
         m(0x1B1C, 64u << 16 | 32);
         printf("b %u ", st().stages[0].valid);
         m(0x1B10, 256u << 16);
         printf("c %u\n", st().stages[0].valid);
         // A swizzled format takes its size from the exponents at once: 1 << 3 by 1 << 2 is 8x4.
         // Stage 1's registers lie 0x40 above stage 0's.
         m(0x1B44, 0x06 << 8 | 3u << 20 | 2u << 24);  // stage 1, swizzled
         printf("stage1 %ux%u\n", st().stages[1].width, st().stages[1].height);
       }, {"a 0 0x0 b 0 c 1\n", "stage1 8x4\n"}},
      {"the 2,049th distinct unhandled method is counted, not listed", [] {
         // Method numbers beyond the scanner's 0x1FFC make 2,049 distinct ones.
         for (uint32_t i = 0; i < 2049; i++) m(0x4000 + 4 * i, i, 1);
         m(0x4000 + 4 * 2048, 7, 1);
         // Entries are keyed by method alone, unlike the scanner's pairs: subchannel 2 adds to the
         // entry subchannel 1 made, giving count 2 and last value 9. The total is 2,049 + 1 + 1.
         m(0x4000, 9, 2);
         printf("total %u entries %d first %u last %u\n", st().unhandled_total, st().unhandled_entries,
                st().unhandled[0].count, st().unhandled[0].last);
       }, {"total 2051 entries 2048 first 2 last 9\n"}},
  };
  for (const MethodCase& c : cases) {
    auto r = in_child({}, c.run);
    EXPECT_EQ(r.status, 0) << c.name;
    for (const char* want : c.want) EXPECT_TRUE(testkit::output_has(r.output, want)) << c.name << "\n" << r.output;
  }
}

constexpr uint32_t SURFACE_PHYS = 0x04100000;  // contiguous: guest 0x84100000
constexpr uint32_t SURFACE = SURFACE_PHYS + CONTIG;

// Sizes sit in the high halves with offsets of 0 below them. The pitch is 640 x 4 bytes, and
// 0x1D90 and 0x1D8C set the colour and depth that a later 0x1D94 writes.
void surface_640x4(uint32_t format) {
  m(0x0200, 640u << 16);
  m(0x0204, 4u << 16);
  m(0x0208, format);
  m(0x020C, 2560);
  m(0x0210, SURFACE_PHYS);
  m(0x1D90, 0xFF336699);
  m(0x1D8C, 0x12345600);
}

uint32_t word_at(uint32_t va) {
  uint32_t w;
  memcpy(&w, host(va), 4);
  return w;
}

// Colour and depth clears by the channel bits; 16-bit surfaces store R5G6B5.
TEST(PbExec, Clears) {
  auto r = in_child({}, [] {
    surface_640x4(0x05);  // A8R8G8B8, 24-bit depth
    // Bit 0 clears depth alone, so the colour word stays 0. The 24-bit depth is the upper part of
    // 0x12345600, that is 0x123456 or 1193046.
    m(0x1D94, 0x01);
    printf("after 0x01: %08X depth %.0f\n", word_at(SURFACE), static_cast<double>(nv2a_pb_depth_buffer()[5]));
    m(0x1D94, 0xF0);
    // Reads the first pixel, the last pixel of the fourth row, and the first word below the
    // surface, which must stay untouched.
    printf("after 0xF0: %08X %08X next %08X\n", word_at(SURFACE), word_at(SURFACE + 3 * 2560 + 4 * 639),
           word_at(SURFACE + 4 * 2560));
    m(0x0208, 0x03);  // R5G6B5
    m(0x1D90, 0xFF123456);
    m(0x1D94, 0xF0);
    // Red 0x12 >> 3 = 2, green 0x34 >> 2 = 13 and blue 0x56 >> 3 = 10 pack to 0x11AA. The mask
    // keeps one of the two pixels in the word.
    printf("16-bit: %04X\n", word_at(SURFACE) & 0xFFFF);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(testkit::output_has(r.output, "after 0x01: 00000000 depth 1193046\n")) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "after 0xF0: FF336699 FF336699 next 00000000\n")) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "16-bit: 11AA\n")) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "  [GPU] clear colour 0xFF336699 -> surface 0x04100000 (4bpp)\n"))
      << r.output;
}

// A clear over the loaded image is refused, printed once; clears and reports
// aimed beyond guest memory are skipped and counted, never written.
TEST(PbExec, RefusedAndSkippedWrites) {
  auto r = in_child({}, [] {
    surface_640x4(0x05);
    // Just below the image: the offset is used as it is and its rows reach in.
    m(0x0210, g_xbox_image_lo - 0x1000);
    // The surface starts 0x1000 bytes below the image and spans 4 x 2560 = 0x2800 bytes, so an
    // unrefused clear would overwrite this word.
    const uint32_t before = word_at(g_xbox_image_lo);
    m(0x1D94, 0xF0);
    m(0x1D94, 0xF0);
    printf("image kept %d clears %u\n", word_at(g_xbox_image_lo) == before, st().clears);
    m(0x0210, 0xC0000000);  // not guest memory
    m(0x1D94, 0xF0);
    m(0x17D0, 0x00000800);  // below the first mapped page
    printf("skipped %u\n", st().skipped_writes);
    m(0x17C8, 0);
    // 0x17D0 takes an offset, so the address to read back comes from the executor's own
    // translation.
    const uint32_t at = nv2a_pb_guest_address(0x00200000);
    m(0x17D0, 0x00200000);
    printf("report %08X %08X %08X %08X counter %u\n", word_at(at), word_at(at + 4), word_at(at + 8),
           word_at(at + 12), st().report_counter);
  });
  // Two clears were refused, so a count of 1 proves that the message is not repeated.
  EXPECT_EQ(testkit::output_count(r.output, "  [GPU] REFUSING to clear surface"), 1u) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "image kept 1 clears 0\n")) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "skipped 5\n")) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "report 000003E8 00000000 00000000 00000000 counter 2\n")) << r.output;
}

}  // namespace
