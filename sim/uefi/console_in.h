// The test bed's keyboard: a script of key strokes that tests push and the
// code under test reads through the Simple Text Input protocol.
//
// Code that waits for a key polls ReadKeyStroke, with a Stall between
// polls. When the script is empty such a loop would wait forever, so a run
// of EFI_NOT_READY answers is limited: after more than PollLimit() answers
// in a row, or once the virtual clock has moved on by more than
// WaitLimitMicroseconds() since the first of them, the read counts as a
// read past the script. It is reported once through TestBed::ReportError
// ("read past the key script ...") and then the exhausted handler is called
// on every further empty poll. The default handler throws KeyScriptExhausted,
// which ends the test with that message (GoogleTest reports the exception;
// where it cannot be caught, e.g. inside a loaded image without unwind
// tables, std::terminate prints it and ends the program). A handler that
// returns leaves the answers at EFI_NOT_READY. Pushing a key starts a new
// run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

#include "uefi.h"

namespace sim {

class TestBed;

// Thrown by the default exhausted handler.
class KeyScriptExhausted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConsoleIn {
 public:
  static constexpr size_t kDefaultPollLimit = 1000;
  static constexpr uint64_t kDefaultWaitLimitMicroseconds = 60ULL * 1000 * 1000;
  using ExhaustedHandler = std::function<void(const std::string& message)>;

  explicit ConsoleIn(TestBed& bed);
  ~ConsoleIn();
  ConsoleIn(const ConsoleIn&) = delete;
  ConsoleIn& operator=(const ConsoleIn&) = delete;

  // ReadKeyStroke and Reset; WaitForKey is NULL (the test bed has no events).
  EFI_SIMPLE_TEXT_IN_PROTOCOL* Protocol();

  void PushKey(char16_t unicode, uint16_t scanCode = 0);
  // One key per character, scan code 0.
  void PushKeys(const std::u16string& keys);
  size_t Pending() const { return keys_.size(); }
  void ClearKeys() { keys_.clear(); }
  // Keys handed out so far.
  size_t KeysRead() const { return keysRead_; }

  void SetPollLimits(size_t polls, uint64_t waitMicroseconds);
  size_t PollLimit() const { return pollLimit_; }
  uint64_t WaitLimitMicroseconds() const { return waitLimitMicroseconds_; }
  // An empty handler restores the default (throw KeyScriptExhausted).
  void SetExhaustedHandler(ExhaustedHandler handler);

 private:
  struct Shell;

  static ConsoleIn* FromProtocol(EFI_SIMPLE_TEXT_IN_PROTOCOL* This);
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_IN_PROTOCOL* This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_IN_PROTOCOL* This, EFI_INPUT_KEY* Key);

  void StartNewRun();
  void EmptyPoll();

  TestBed& bed_;
  Shell* shell_;
  std::deque<EFI_INPUT_KEY> keys_;
  size_t keysRead_ = 0;
  size_t pollLimit_ = kDefaultPollLimit;
  uint64_t waitLimitMicroseconds_ = kDefaultWaitLimitMicroseconds;
  ExhaustedHandler handler_;
  // The current run of empty polls.
  size_t emptyPolls_ = 0;
  uint64_t runStartMicroseconds_ = 0;
  bool reported_ = false;
};

}  // namespace sim
