// Shared between the kernel's memory units only: the executable's parsed
// image, the layout's state record and the hand-offs between the layout, the
// allocators and the aperture upkeep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/memory.h"

enum : uint32_t {
  XBE_MAX_SECTIONS = 64,
  XBE_SECTION_HEADER_SIZE = 56,
  XBE_MIN_FILE = 0x160,  // through the scrambled thunk address at 0x158
  XBE_ENTRY_KEY_RETAIL = 0xA8FC57AB,
  XBE_ENTRY_KEY_DEBUG = 0x94859D4B,
  XBE_THUNK_KEY_RETAIL = 0x5B6D40B6,
  XBE_THUNK_KEY_DEBUG = 0xEFB1F152,
  XBE_SECTION_EXECUTABLE = 0x4,
};

struct XbeSection {
  uint32_t flags;
  uint32_t va;
  uint32_t vsize;
  uint32_t raw;    // file offset of the raw data
  uint32_t rsize;  // bytes copied: the raw size, at most the virtual size
  char name[16];   // printable, "?" when the name lies outside the file
};

// Everything the loader takes from the file, checked against its size and
// against the guest areas it lands in. Points into the caller's bytes.
struct XbeImage {
  const uint8_t* bytes;
  uint64_t size;
  uint32_t header_len;  // bytes copied to XBOX_XBE_BASE
  char title[41];       // certificate title, empty without a certificate
  uint32_t declared_sections;
  uint32_t section_headers;  // file offset
  uint32_t section_count;
  XbeSection sections[XBE_MAX_SECTIONS];
  uint32_t image_lo, image_hi, code_lo, code_hi;
  uint32_t entry;  // unscrambled; 0 when neither key gives an address in code
  bool thunk_debug_key;
  uint32_t thunk_raw;    // the stored word
  uint32_t thunk_va;     // an image without a usable table is refused
  uint32_t thunk_count;  // non-zero words before the first zero, at most 378
  bool tls;
  uint32_t tls_start, tls_length;  // raw data (guest address, bytes)
  uint32_t tls_block;              // data and zero fill rounded down to 16
  uint32_t tls_scratch;            // the 64-byte scratch area behind the block
};

// Fills `img` from the file; false with a message naming the bad field.
// Sections must end inside `ram_size` bytes of guest RAM as well.
bool xbe_parse(const uint8_t* bytes, uint64_t size, XbeImage* img, char* err, size_t err_len,
               uint64_t ram_size = XBOX_RAM_DEFAULT);
// Copies headers and sections into guest RAM and sets the image and code
// bounds; returns the bytes copied.
uint64_t xbe_load_sections(const XbeImage& img);
// Hands the thunk table to the import binding.
void xbe_bind_thunks(const XbeImage& img);
// The boot thread's stack, TIB, records and TLS block.
void xbe_boot_context(const XbeImage& img);

// The layout's record (one instance).
struct GuestLayout {
  bool ready;
  HANDLE ram_mapping;
  void* window;  // the reserved 4 GiB + 64 KiB window, null on the fallback path
  uint8_t* ram;  // host address of guest 0
  uint64_t map_size;
  HANDLE contig_mapping;
  void* contig;  // host view of XBOX_CONTIG_BASE, null when missing
  bool contig_plain;  // plain memory: no tiled view possible
  void* tiled;
  void* nv2a;
  void* mcpx;
  void* flash;
  void* kernel_page;  // only when the contiguous window is missing
  void* mirrors[XBOX_RAM_MIRRORS];
  bool tls;
  uint32_t tls_block_size;  // including the 4-byte pointer word
  uint32_t fb_address, fb_pitch;
  XbeImage image;  // kept for diagnostics and tests; bytes are not kept
};

extern GuestLayout g_layout;

// Allocators and upkeep: reset with the layout, started by it.
void xbox_alloc_reset(void);
void aperture_reset(void);
void aperture_set_apu_trapped(void);
// Fills the acknowledge and poke lists from the environment.
void aperture_parse_lists(void);
bool aperture_start(void);
void aperture_stop(void);
bool ac97_trap_arm(void);
void ac97_trap_disarm(void);
// How kernel threads set bits of a device word: false, and nothing written,
// once a device model owns the word's window (or without a layout).
bool device_word_or(uint32_t va, uint32_t bits);
// The usable-word rule of the upkeep: a word the layout backs, not below the
// calling thread's TIB.
bool guest_word_usable(uint32_t va);
