// The trap decoder against the host processor: each instruction form runs
// natively on an ordinary page and again on an inaccessible page whose
// accesses the decoder emulates into a recording register file. Registers,
// the flags the processor defines, the memory result and the resume address
// must match.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nv2a/device/x86_access.h"
#include "runtime/win32_except.h"

namespace {

constexpr uint32_t CF = 0x001, PF = 0x004, AF = 0x010, ZF = 0x040, SF = 0x080, OF = 0x800;
constexpr uint32_t STATUS = CF | PF | AF | ZF | SF | OF;
constexpr size_t PAGE = 4096;
constexpr size_t TARGET = 0x800;  // the operand's offset in its page
constexpr int RSP = 4;

enum class Flags { ARITH, LOGIC, NONE, CARRY };
enum class Operand { REG, EXT };  // ModRM reg field: a register, or an opcode extension

struct Row {
  const char* name;
  std::vector<uint8_t> opcode;
  Operand operand;
  int ext;       // the reg field for EXT rows
  bool byte;     // 8-bit form
  int imm;       // 0, 1, or 'z' (16/32 by operand size) as 4
  Flags flags;
};

// Every form the decoder handles.
std::vector<Row> rows() {
  std::vector<Row> r;
  struct Alu {
    const char* name;
    uint8_t op;
    Flags flags;
  };
  const Alu reg_forms[] = {
      {"add r,m", 0x02, Flags::ARITH}, {"or r,m", 0x0A, Flags::LOGIC},  {"and r,m", 0x22, Flags::LOGIC},
      {"sub r,m", 0x2A, Flags::ARITH}, {"xor r,m", 0x32, Flags::LOGIC}, {"cmp r,m", 0x3A, Flags::ARITH},
      {"or m,r", 0x08, Flags::LOGIC},  {"and m,r", 0x20, Flags::LOGIC}, {"cmp m,r", 0x38, Flags::ARITH},
      {"test m,r", 0x84, Flags::LOGIC}, {"mov m,r", 0x88, Flags::NONE}, {"mov r,m", 0x8A, Flags::NONE},
  };
  for (const Alu& a : reg_forms) {
    r.push_back({a.name, {a.op}, Operand::REG, 0, true, 0, a.flags});
    r.push_back({a.name, {uint8_t(a.op + 1)}, Operand::REG, 0, false, 0, a.flags});
  }
  const Alu group1[] = {{"add m,i", 0, Flags::ARITH}, {"or m,i", 1, Flags::LOGIC},  {"and m,i", 4, Flags::LOGIC},
                        {"sub m,i", 5, Flags::ARITH}, {"xor m,i", 6, Flags::LOGIC}, {"cmp m,i", 7, Flags::ARITH}};
  for (const Alu& g : group1) {
    r.push_back({g.name, {0x80}, Operand::EXT, g.op, true, 1, g.flags});
    r.push_back({g.name, {0x81}, Operand::EXT, g.op, false, 4, g.flags});
    r.push_back({g.name, {0x83}, Operand::EXT, g.op, false, 1, g.flags});
  }
  r.push_back({"mov m,i8", {0xC6}, Operand::EXT, 0, true, 1, Flags::NONE});
  r.push_back({"mov m,iz", {0xC7}, Operand::EXT, 0, false, 4, Flags::NONE});
  for (int ext : {0, 1}) {
    r.push_back({"test m,i8", {0xF6}, Operand::EXT, ext, true, 1, Flags::LOGIC});
    r.push_back({"test m,iz", {0xF7}, Operand::EXT, ext, false, 4, Flags::LOGIC});
  }
  r.push_back({"movzx r,m8", {0x0F, 0xB6}, Operand::REG, 0, false, 0, Flags::NONE});
  r.push_back({"movzx r,m16", {0x0F, 0xB7}, Operand::REG, 0, false, 0, Flags::NONE});
  const char* bit_names[] = {"bt", "bts", "btr", "btc"};
  for (int ext = 4; ext < 8; ++ext)
    r.push_back({bit_names[ext - 4], {0x0F, 0xBA}, Operand::EXT, ext, false, 1, Flags::CARRY});
  return r;
}

struct State {
  uint64_t r[16];
  uint64_t flags;
};

// Tiny emitter for the harness around the instruction under test.
struct Code {
  std::vector<uint8_t> b;
  void put(std::initializer_list<int> bytes) {
    for (int x : bytes) b.push_back(uint8_t(x));
  }
  void put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }
  // mov r64, [rdi + 8n] / mov [rdi + 8n], r64
  void load(int n) { put({0x48 | (n >= 8 ? 4 : 0), 0x8B, 0x40 | ((n & 7) << 3) | 7, 8 * n}); }
  void store(int n) { put({0x48 | (n >= 8 ? 4 : 0), 0x89, 0x40 | ((n & 7) << 3) | 7, 8 * n}); }
};

// One encoded memory form: how the operand's address is formed.
enum class Form { BASE, SIB, SIB_NO_BASE, DISP8, DISP32, RIP, COUNT };
const char* form_name(Form f) {
  static const char* names[] = {"[base]", "[base+index*4]", "[index*8+disp32]", "[base+disp8]",
                                "[base+disp32]", "[rip+disp32]"};
  return names[int(f)];
}

struct Case {
  const Row* row;
  unsigned width;  // operand size: 1, 2, 4 or 8
  bool rex_byte;   // byte form written with a REX prefix
  int reg;         // register operand, -1 for EXT rows
  Form form;
  int base, index;
  uint64_t imm;
};

// Fixed capacity: GCC's overflow analysis misreads byte vectors grown here.
struct Bytes {
  uint8_t b[16];
  size_t n = 0;
  void push_back(uint8_t v) { b[n++] = v; }
  size_t size() const { return n; }
  const uint8_t* begin() const { return b; }
  const uint8_t* end() const { return b + n; }
};

// The instruction under test, addressing `target` when placed at `at`.
Bytes encode(const Case& c, uint64_t at, uint64_t target, State* st) {
  Bytes out;
  const Row& row = *c.row;
  if (c.width == 2) out.push_back(0x66);
  const int reg_field = row.operand == Operand::REG ? c.reg : row.ext;
  const bool base_used = c.form != Form::RIP && c.form != Form::SIB_NO_BASE;
  const bool index_used = c.form == Form::SIB || c.form == Form::SIB_NO_BASE;
  uint8_t rex = 0x40;
  if (c.width == 8) rex |= 8;
  if (reg_field >= 8) rex |= 4;
  if (index_used && c.index >= 8) rex |= 2;
  if (base_used && c.base >= 8) rex |= 1;
  if (rex != 0x40 || c.rex_byte) out.push_back(rex);
  for (uint8_t b : row.opcode) out.push_back(b);
  const uint8_t reg3 = uint8_t((reg_field & 7) << 3);
  int disp_bytes = 0;
  int64_t disp = 0;
  switch (c.form) {
    case Form::BASE:
      out.push_back(reg3 | (c.base & 7));
      st->r[c.base] = target;
      break;
    case Form::SIB:
      out.push_back(reg3 | 4);
      out.push_back(uint8_t((2 << 6) | ((c.index & 7) << 3) | (c.base & 7)));
      st->r[c.index] = 5;
      st->r[c.base] = target - 20;
      break;
    case Form::SIB_NO_BASE:
      out.push_back(reg3 | 4);
      out.push_back(uint8_t((3 << 6) | ((c.index & 7) << 3) | 5));
      disp = 0x12345678;
      disp_bytes = 4;
      st->r[c.index] = (target - uint64_t(disp)) / 8;
      disp += int64_t(target - uint64_t(disp)) % 8;
      break;
    case Form::DISP8:
      out.push_back(0x40 | reg3 | (c.base & 7));
      disp = -0x70;
      disp_bytes = 1;
      st->r[c.base] = target + 0x70;
      break;
    case Form::DISP32:
      out.push_back(0x80 | reg3 | (c.base & 7));
      disp = 0x100000;
      disp_bytes = 4;
      st->r[c.base] = target - 0x100000;
      break;
    case Form::RIP:
      out.push_back(reg3 | 5);
      disp_bytes = 4;
      break;
    case Form::COUNT:
      break;
  }
  const int imm_bytes = row.imm == 4 ? (c.width == 2 ? 2 : 4) : row.imm;
  const size_t length = out.size() + size_t(disp_bytes) + size_t(imm_bytes);
  if (c.form == Form::RIP) disp = int64_t(target - (at + length));
  for (int i = 0; i < disp_bytes; ++i) out.push_back(uint8_t(uint64_t(disp) >> (8 * i)));
  for (int i = 0; i < imm_bytes; ++i) out.push_back(uint8_t(c.imm >> (8 * i)));
  return out;
}

// Code page, ordinary data page and trapped page, close enough together for
// rip-relative operands.
struct Pages {
  uint8_t* code;
  uint8_t* data;
  uint8_t* trapped;
  Pages() {
    void* p = mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    if (!base) return;
    code = base;
    data = base + PAGE;
    trapped = base + 2 * PAGE;
    ok = mprotect(code, PAGE, PROT_READ | PROT_WRITE | PROT_EXEC) == 0 && mprotect(trapped, PAGE, PROT_NONE) == 0;
  }
  ~Pages() {
    if (base) munmap(base, 3 * PAGE);
  }
  uint8_t* base;
  bool ok = false;
};

// The recording register file behind the trapped page.
struct Recorder {
  uint8_t* page = nullptr;
  uint8_t bytes[64];  // the register file around TARGET
  uint64_t fault_address = 0;
  int faults = 0;
  int emulated_length = -1;
  uint64_t rip_advance = 0;
  std::vector<std::pair<char, unsigned>> accesses;
};
Recorder g_rec;

uint64_t rec_read(void*, unsigned width) {
  g_rec.accesses.push_back({'r', width});
  uint64_t v = 0;
  memcpy(&v, g_rec.bytes + 32, width);
  return v;
}

void rec_write(void*, uint64_t value, unsigned width) {
  g_rec.accesses.push_back({'w', width});
  memcpy(g_rec.bytes + 32, &value, width);
}

constexpr X86AccessOps kRecOps = {rec_read, rec_write};

int32_t recording_trap(Win32ExceptionPointers* info) {
  const uint64_t address = info->record->parameters[1];
  if (!g_rec.page || address - uint64_t(g_rec.page) >= PAGE) return W32_EXCEPTION_CONTINUE_SEARCH;
  ++g_rec.faults;
  g_rec.fault_address = address;
  const uint64_t rip = info->context->rip;
  g_rec.emulated_length =
      x86_access_emulate(reinterpret_cast<const uint8_t*>(rip), info->context, &kRecOps, nullptr);
  g_rec.rip_advance = info->context->rip - rip;
  // An undecoded form would fault for ever: skip a byte so the test sees it.
  if (g_rec.emulated_length == 0) info->context->rip += 1;
  return W32_EXCEPTION_CONTINUE_EXECUTION;
}

void reset_recorder(const uint8_t* memory) {
  uint8_t* page = g_rec.page;
  g_rec = Recorder{};
  g_rec.page = page;
  memcpy(g_rec.bytes, memory, sizeof g_rec.bytes);
}

std::string hex(uint64_t v) {
  char text[24];
  snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

class Harness {
 public:
  Harness() {
    static void* token = AddVectoredExceptionHandler(1, recording_trap);
    installed_ = token != nullptr;
    g_rec.page = pages_.trapped;
  }
  ~Harness() { g_rec.page = nullptr; }
  bool ok() const { return installed_ && pages_.ok; }

  // Runs the instruction with `st` loaded (the harness reads it when it
  // runs, after encode() set the addressing registers), leaving the results
  // in `st`. Returns the instruction's length.
  size_t run(const Case& c, bool trapped, State* st) {
    uint8_t* target_page = trapped ? pages_.trapped : pages_.data;
    Code k;
    k.put({0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57, 0x57});  // push rbx..r15, rdi
    k.put({0xFF, 0xB7});  // push qword [rdi + 128]; popfq
    k.put32(128);
    k.put({0x9D});
    for (int n = 0; n < 16; ++n)
      if (n != RSP && n != 7) k.load(n);
    k.load(7);
    const uint64_t at = uint64_t(pages_.code) + k.b.size();
    const Bytes insn = encode(c, at, uint64_t(target_page + TARGET), st);
    k.b.insert(k.b.end(), insn.begin(), insn.end());
    k.put({0x57, 0x48, 0x8B, 0x7C, 0x24, 0x08});  // push rdi; mov rdi, [rsp + 8]
    for (int n = 0; n < 16; ++n)
      if (n != RSP && n != 7) k.store(n);
    k.put({0x8F, 0x47, 56});    // pop qword [rdi + 56]
    k.put({0x9C, 0x8F, 0x87});  // pushfq; pop qword [rdi + 128]
    k.put32(128);
    k.put({0x5F, 0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5D, 0x5B, 0xC3});
    memcpy(pages_.code, k.b.data(), k.b.size());
    reinterpret_cast<void (*)(State*)>(pages_.code)(st);
    return insn.size();
  }

  uint8_t* data() { return pages_.data; }

 private:
  Pages pages_;
  bool installed_ = false;
};

bool is_high_byte(const Case& c) { return c.width == 1 && !c.rex_byte && c.reg >= 4 && c.reg < 8; }

// Registers that the instruction's register operand touches.
int reg_host(const Case& c) { return is_high_byte(c) ? c.reg - 4 : c.reg; }

std::vector<Case> cases() {
  std::vector<Case> out;
  static const std::vector<Row> all = rows();
  const uint64_t imms[] = {0x01, 0x80, 0x7F, 0xFFFFFFFF, 0x1234, 0x80000000, 0x13, 0x3F};
  int serial = 0;
  for (const Row& row : all) {
    std::vector<std::pair<unsigned, bool>> widths;  // width, REX on a byte form
    if (row.byte) widths = {{1, false}, {1, true}};
    else widths = {{4, false}, {2, false}, {8, false}};
    for (auto [width, rex_byte] : widths) {
      std::vector<int> regs = {-1};
      if (row.operand == Operand::REG) {
        regs.clear();
        const int count = row.byte && !rex_byte ? 8 : 16;
        for (int n = 0; n < count; ++n)
          if (n != RSP || is_high_byte(Case{&row, width, rex_byte, n, Form::BASE, 0, 0, 0})) regs.push_back(n);
      }
      for (int reg : regs) {
        for (int f = 0; f < int(Form::COUNT); ++f) {
          Case c{&row, width, rex_byte, reg, Form(f), 0, 0, imms[serial++ % 8]};
          // Addressing registers away from the operand (and from AH's host);
          // extended ones only where a REX prefix is allowed.
          const bool low_only = row.byte && !rex_byte;
          const int bases[] = {3, 9, 6, 14, 1, 2, 0};
          const int indexes[] = {11, 7, 10, 15, 1, 2, 0};
          const int host = reg >= 0 ? reg_host(c) : -1;
          c.base = c.index = -1;
          for (int i = 0; i < 7; ++i) {
            const int b = bases[(i + f) % 7], x = indexes[(i + f) % 7];
            if (c.base < 0 && b != host && !(low_only && b >= 8)) c.base = b;
            if (c.index < 0 && x != host && x != c.base && !(low_only && x >= 8)) c.index = x;
          }
          out.push_back(c);
        }
      }
    }
  }
  return out;
}

uint32_t defined_flags(Flags f) {
  switch (f) {
    case Flags::ARITH: return STATUS;
    case Flags::LOGIC: return STATUS & ~AF;
    case Flags::CARRY: return CF;
    case Flags::NONE: return STATUS;
  }
  return 0;
}

std::string describe(const Case& c) {
  char text[160];
  snprintf(text, sizeof text, "%s opcode %02X width %u%s reg %d %s imm 0x%llX", c.row->name,
           c.row->opcode.back(), c.width, c.rex_byte ? " (REX)" : "", c.reg, form_name(c.form),
           static_cast<unsigned long long>(c.imm));
  return text;
}

// Every decoded form × width × register × addressing form, with values that
// reach carries, overflows, zero and sign, from two flag states.
TEST(X86AccessTest, MatchesTheProcessor) {
  Harness h;
  ASSERT_TRUE(h.ok());
  std::mt19937_64 rng(22);
  const std::vector<Case> all = cases();
  ASSERT_GT(all.size(), 1000u);
  size_t failures = 0;
  for (const Case& c : all) {
    for (int v = 0; v < 3 && failures < 20; ++v) {
      uint8_t memory[64];
      for (uint8_t& b : memory) b = uint8_t(rng());
      State in{};
      for (uint64_t& r : in.r) r = rng();
      if (v == 1) {  // carries and zero
        memset(memory + 32, 0xFF, 8);
        for (uint64_t& r : in.r) r = 1;
      } else if (v == 2) {  // signed overflow
        memset(memory + 32, 0xFF, 8);
        memory[32 + c.width - 1] = 0x7F;
        for (uint64_t& r : in.r) r = 0x0101010101010101ull;
      }
      in.flags = 0x202 | (v == 1 ? STATUS : 0) | (v == 2 ? (AF | PF) : 0);

      State native = in;
      memcpy(h.data() + TARGET - 32, memory, sizeof memory);
      const size_t length = h.run(c, false, &native);
      State trapped = in;
      reset_recorder(memory);
      h.run(c, true, &trapped);

      std::string diff;
      if (g_rec.faults != 1 || g_rec.emulated_length != int(length) || g_rec.rip_advance != length)
        diff += " faults " + std::to_string(g_rec.faults) + " emulated length " +
                std::to_string(g_rec.emulated_length) + " rip advance " + std::to_string(g_rec.rip_advance) +
                " encoded length " + std::to_string(length);
      const int base = c.form == Form::RIP || c.form == Form::SIB_NO_BASE ? -1 : c.base;
      const int index = c.form == Form::SIB || c.form == Form::SIB_NO_BASE ? c.index : -1;
      for (int n = 0; n < 16; ++n)
        if (n != RSP && n != base && n != index && native.r[n] != trapped.r[n])
          diff += " register " + std::to_string(n) + ": " + hex(native.r[n]) + " vs " + hex(trapped.r[n]);
      const uint32_t mask = defined_flags(c.row->flags);
      if ((native.flags & mask) != (trapped.flags & mask))
        diff += " flags " + hex(native.flags & mask) + " vs " + hex(trapped.flags & mask);
      if (memcmp(h.data() + TARGET - 32, g_rec.bytes, sizeof memory) != 0) diff += " memory differs";
      if (!diff.empty()) {
        ADD_FAILURE() << describe(c) << " values " << v << ":" << diff;
        ++failures;
      }
    }
    if (failures >= 20) break;
  }
}

// Forms the decoder leaves to the next handler: the context stays untouched
// and nothing is accessed.
TEST(X86AccessTest, UndecodedFormsAreLeftAlone) {
  struct Undecoded {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Undecoded table[] = {
      {"adc m32, imm8 (0x83 /2)", {0x83, 0x10, 0x01}},
      {"sbb m32, imm8 (0x83 /3)", {0x83, 0x18, 0x01}},
      {"add m32, r32 (0x01)", {0x01, 0x03}},
      {"mov r32, r32 (no memory operand)", {0x8B, 0xC3}},
      {"neg m32 (0xF7 /3)", {0xF7, 0x18}},
      {"bt m32, r32 (0x0F 0xA3)", {0x0F, 0xA3, 0x03}},
      {"movss (0xF3 0x0F 0x10)", {0xF3, 0x0F, 0x10, 0x03}},
  };
  for (const Undecoded& u : table) {
    SCOPED_TRACE(u.name);
    Win32FaultContext ctx{};
    for (int i = 0; i < 16; ++i) ctx.regs[i] = 0x1111 * uint64_t(i);
    ctx.rip = 0x1000;
    ctx.flags = 0x246;
    const Win32FaultContext before = ctx;
    g_rec = Recorder{};
    std::vector<uint8_t> code = u.bytes;
    code.resize(16, 0x90);
    EXPECT_EQ(0, x86_access_emulate(code.data(), &ctx, &kRecOps, nullptr));
    EXPECT_EQ(0, memcmp(&before, &ctx, sizeof ctx));
    EXPECT_TRUE(g_rec.accesses.empty());
  }
}

// A read-modify-write reads once and writes once at the operand width; a
// compare, a test and a bit test only read.
TEST(X86AccessTest, AccessesAtTheOperandWidth) {
  struct Access {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<char, unsigned>> accesses;
  };
  const Access table[] = {
      {"mov eax, [rbx]", {0x8B, 0x03}, {{'r', 4}}},
      {"mov [rbx], al", {0x88, 0x03}, {{'w', 1}}},
      {"mov word [rbx], 0x1234", {0x66, 0xC7, 0x03, 0x34, 0x12}, {{'w', 2}}},
      {"or qword [rbx], rax", {0x48, 0x09, 0x03}, {{'r', 8}, {'w', 8}}},
      {"cmp [rbx], eax", {0x39, 0x03}, {{'r', 4}}},
      {"test dword [rbx], 0x10", {0xF7, 0x03, 0x10, 0, 0, 0}, {{'r', 4}}},
      {"bts word [rbx], 3", {0x66, 0x0F, 0xBA, 0x2B, 0x03}, {{'r', 2}, {'w', 2}}},
      {"movzx eax, byte [rbx]", {0x0F, 0xB6, 0x03}, {{'r', 1}}},
  };
  for (const Access& a : table) {
    SCOPED_TRACE(a.name);
    Win32FaultContext ctx{};
    g_rec = Recorder{};
    std::vector<uint8_t> code = a.bytes;
    code.resize(16, 0x90);
    EXPECT_EQ(int(a.bytes.size()), x86_access_emulate(code.data(), &ctx, &kRecOps, nullptr));
    EXPECT_EQ(a.accesses, g_rec.accesses);
  }
}

}  // namespace
