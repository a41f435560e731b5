// The OLMIC functions the core issues, one row each: the buffers each one
// hands over (the register, which way the bytes go, how many), the retry
// form of its wrapper, the status besides 00h that ends the attempts and
// what EFh (not supported) means for it. The entry routines take the
// buffers from the row (smi/smi_transport.cpp), the wrappers their retry
// form and the meaning of the statuses.
#pragma once

#include "uefi.h"

// ---------------------------------------------------------------------------
// Status codes (AL after the SMI).

constexpr UINT8 OLMIC_SUCCESS = 0x00;
constexpr UINT8 OLMIC_FUN_NOT_SUPPORTED = 0xEF;
// Function 14h: the range lies in a locked (ME) area; the read counts as done.
constexpr UINT8 kOlmicStatusMeLocked = 0x2A;
// Function 15h: the write counts as done and is not verified.
constexpr UINT8 kOlmicStatusWriteNoVerify = 0x29;
// Function 1Bh: the unit is passed over.
constexpr UINT8 kOlmicStatusUnitSkipped = 0x28;
// The core's own values, never sent by a firmware the core relies on: no
// attempt was made (a retry count that allows none), and an entry routine
// refused to raise the SMI (no port, a NULL buffer, no bounce pages). No
// SMI was raised, so the firmware said nothing: the call has failed, and a
// retry would meet the same refusal.
constexpr UINT8 kOlmicStatusNoAttempt = 0xFF;
constexpr UINT8 kOlmicStatusNotIssued = 0xFE;

// ---------------------------------------------------------------------------
// The rows.

// How many attempts a wrapper makes, from the switch's SMIErrorRetryCount.
enum SMI_RETRY_FORM : UINT8 {
  SmiRetryCountPlusOne,  // (count + 1) in 8 bits: none for a count of 255
  SmiRetryCount,         // count: none for a count of 0
  SmiRetrySingle,        // one attempt
};

enum OLMIC_REGISTER : UINT8 { OlmicRcx, OlmicRsi, OlmicRdi };

enum OLMIC_BUFFER_KIND : UINT8 {
  OlmicBufferIn,   // the firmware reads it; passed as a 32-bit address
  OlmicBufferOut,  // the firmware writes it (too); passed as a 32-bit address
  OlmicRecord,     // the caller's record, passed by its full 64-bit address
};

struct OLMIC_BUFFER {
  OLMIC_REGISTER Register;
  OLMIC_BUFFER_KIND Kind;
  UINT32 Bytes;  // its size; 0: the byte count of the call
};

// What AL = EFh (OLMIC_FUN_NOT_SUPPORTED) means after the attempts.
enum OLMIC_UNSUPPORTED : UINT8 {
  OlmicUnsupportedFails,     // a failure, as any other status
  OlmicUnsupportedSucceeds,  // counted as success
  OlmicUnsupportedReported,  // reported to the caller as a function the platform lacks
};

constexpr UINTN kOlmicMaxBuffers = 2;

struct OLMIC_FUNCTION {
  UINT8 Number;
  UINT8 BufferCount;
  OLMIC_BUFFER Buffers[kOlmicMaxBuffers];
  SMI_RETRY_FORM Retry;
  UINT8 FinalStatus;  // ends the attempts at once besides 00h; 00h: none
  OLMIC_UNSUPPORTED Unsupported;
};

// Internal linkage (no "inline"): an image has no dynamic linker to bind a
// shared variable's GOT entry, so every unit that reads the rows keeps its own.
// clang-format off
constexpr OLMIC_FUNCTION kOlmicFunctions[] = {
    // function, buffers {register, way, bytes}, retry form, final status, EFh
    {0x10, 1, {{OlmicRdi, OlmicBufferOut, 124}},                                      SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x11, 1, {{OlmicRdi, OlmicBufferOut, 319}},                                      SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x12, 2, {{OlmicRdi, OlmicBufferOut, 1024}, {OlmicRsi, OlmicBufferOut, 1024}},   SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x13, 2, {{OlmicRdi, OlmicBufferOut, 0x200}, {OlmicRsi, OlmicBufferOut, 0x200}}, SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x14, 1, {{OlmicRsi, OlmicBufferOut, 0}},                                        SmiRetryCountPlusOne, kOlmicStatusMeLocked,      OlmicUnsupportedFails},
    {0x15, 1, {{OlmicRsi, OlmicBufferIn, 0}},                                         SmiRetryCountPlusOne, kOlmicStatusWriteNoVerify, OlmicUnsupportedFails},
    {0x16, 1, {{OlmicRsi, OlmicRecord, 13}},                                          SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedSucceeds},
    {0x17, 2, {{OlmicRdi, OlmicBufferOut, 0x1000}, {OlmicRsi, OlmicBufferIn, 0}},     SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x19, 1, {{OlmicRdi, OlmicBufferOut, 0x1000}},                                   SmiRetryCount,        OLMIC_SUCCESS,             OlmicUnsupportedSucceeds},
    {0x1A, 0, {},                                                                     SmiRetrySingle,       OLMIC_SUCCESS,             OlmicUnsupportedSucceeds},
    {0x1B, 1, {{OlmicRsi, OlmicBufferIn, 0}},                                         SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedSucceeds},
    {0x1C, 0, {},                                                                     SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x1E, 1, {{OlmicRdi, OlmicBufferOut, 0x1000}},                                   SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x20, 1, {{OlmicRsi, OlmicBufferIn, 0}},                                         SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x21, 0, {},                                                                     SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x41, 1, {{OlmicRcx, OlmicRecord, 52}},                                          SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x42, 1, {{OlmicRsi, OlmicBufferIn, 0}},                                         SmiRetryCountPlusOne, OLMIC_SUCCESS,             OlmicUnsupportedFails},
    // The switch data in EDI lies inside the request page (at +400h).
    {0x44, 1, {{OlmicRsi, OlmicBufferOut, 0x1000}},                                   SmiRetryCount,        OLMIC_SUCCESS,             OlmicUnsupportedReported},
    {0x45, 1, {{OlmicRcx, OlmicRecord, 128}},                                         SmiRetryCount,        OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x48, 1, {{OlmicRsi, OlmicBufferOut, 0x1000}},                                   SmiRetrySingle,       OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x49, 1, {{OlmicRcx, OlmicRecord, 16}},                                          SmiRetryCount,        OLMIC_SUCCESS,             OlmicUnsupportedFails},
    {0x4C, 1, {{OlmicRsi, OlmicBufferOut, 0x1000}},                                   SmiRetrySingle,       OLMIC_SUCCESS,             OlmicUnsupportedReported},
};
// clang-format on

// The rows stand in function order, each number once.
constexpr bool OlmicRowsInOrder() {
  for (UINTN i = 1; i < sizeof(kOlmicFunctions) / sizeof(kOlmicFunctions[0]); ++i)
    if (kOlmicFunctions[i - 1].Number >= kOlmicFunctions[i].Number) return false;
  return true;
}
static_assert(OlmicRowsInOrder());

// A number the core does not issue: nothing handed over, one attempt, and
// every status but 00h a failure.
constexpr OLMIC_FUNCTION kOlmicUnknownFunction = {
    0, 0, {}, SmiRetrySingle, OLMIC_SUCCESS, OlmicUnsupportedFails};

// Never defined: naming a number without a row in a constant expression
// stops the build there.
const OLMIC_FUNCTION& OlmicFunctionWithoutRow();

// The row of function Number.
constexpr const OLMIC_FUNCTION& OlmicFunction(UINT8 Number) {
  for (const OLMIC_FUNCTION& f : kOlmicFunctions)
    if (f.Number == Number) return f;
  if (__builtin_is_constant_evaluated()) return OlmicFunctionWithoutRow();
  return kOlmicUnknownFunction;
}

// The size of buffer Index of function Number.
constexpr UINT32 OlmicBufferBytes(UINT8 Number, UINTN Index) {
  return OlmicFunction(Number).Buffers[Index].Bytes;
}

// Whether AL after the attempts means success for function Number.
template <UINT8 Number>
constexpr BOOLEAN OlmicSucceeded(UINT8 Status) {
  constexpr bool unsupportedSucceeds =
      OlmicFunction(Number).Unsupported == OlmicUnsupportedSucceeds;
  if (Status == OLMIC_SUCCESS) return TRUE;
  return Status == OLMIC_FUN_NOT_SUPPORTED && unsupportedSucceeds ? TRUE : FALSE;
}
