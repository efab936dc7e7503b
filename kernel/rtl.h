// Rtl services in host form (critical sections, status codes, time fields,
// rips), the Xc cryptographic library on host pointers, and the formatter
// that prints with a guest format and guest arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/win32_sync.h"

extern "C" {

enum : uint32_t {
  XBOX_CS_ENTRIES = 4096,
  XBOX_SHA_CONTEXT_SIZE = 92,
  XBOX_SHA_DIGEST_SIZE = 20,
  XBOX_RC4_STATE_SIZE = 258,
};

// ---- Critical sections -------------------------------------------------------------

// The host lock of a guest CRITICAL_SECTION, found from the record's host
// address; made on first use. Null only for a null record. A full table hands
// out one shared lock for every further record (slower, never unprotected).
CRITICAL_SECTION* xbox_guest_cs_lookup(const void* record);
CRITICAL_SECTION* xbox_RtlInitializeCriticalSection(void* record);
void xbox_RtlEnterCriticalSection(void* record);
void xbox_RtlLeaveCriticalSection(void* record);
// 1 when entered (or already held by this thread), 0 when another thread holds it.
int xbox_RtlTryEnterCriticalSection(void* record);
void xbox_SetCrtLockTable(uint32_t va, uint32_t count);
// Entries claimed so far, and 1 once the table has overflowed (tests, reports).
uint32_t xbox_cs_entries_used(void);
int xbox_cs_table_full(void);

// ---- Status codes, time fields, rips --------------------------------------------

uint32_t xbox_RtlNtStatusToDosError(uint32_t status);

// Year, month, day, hour, minute, second, milliseconds, weekday.
struct XboxTimeFields {
  uint16_t year, month, day, hour, minute, second, milliseconds, weekday;
};
uint8_t xbox_RtlTimeFieldsToTime(const XboxTimeFields* fields, int64_t* time);
uint8_t xbox_RtlTimeToTimeFields(const int64_t* time, XboxTimeFields* fields);
void xbox_RtlRip(const char* api, const char* expression, const char* message);
void xbox_RtlUnwind(void);

// ---- Xc cryptographic library (host pointers) ----------------------------------

void xbox_XcSHAInit(uint8_t* context);
void xbox_XcSHAUpdate(uint8_t* context, const uint8_t* data, uint32_t length);
void xbox_XcSHAFinal(uint8_t* context, uint8_t* digest);
void xbox_XcRC4Key(uint8_t* state, uint32_t key_length, const uint8_t* key);
void xbox_XcRC4Crypt(uint8_t* state, uint32_t length, uint8_t* buffer);
void xbox_XcHMAC(const uint8_t* key, uint32_t key_length, const uint8_t* data1, uint32_t length1,
                 const uint8_t* data2, uint32_t length2, uint8_t* digest);
uint32_t xbox_XcPKGetKeyLen(void);
uint32_t xbox_XcPKDecPrivate(void);
uint32_t xbox_XcPKEncPublic(void);
// Deliberately answers "valid": the game refuses to run its own data otherwise,
// and no key exists here to check a signature against.
uint32_t xbox_XcVerifyPKCS1Signature(void);
uint32_t xbox_XcModExp(void);

// ---- Guest formatted printing ----------------------------------------------------

// Formats the guest format text at `format` with the 32-bit guest argument
// words from guest address `args` into `out` (`size` bytes, terminator
// included). Guest texts are read only while they lie in mapped guest memory.
// Returns the characters stored, terminator not counted.
uint32_t xbox_guest_vformat(char* out, uint32_t size, const char* format, uint32_t args);

}  // extern "C"
