#include "sim/uefi/console_in.h"

#include <cstdio>
#include <unordered_set>

#include "sim/uefi/clock.h"
#include "sim/uefi/run_guard.h"
#include "sim/uefi/testbed.h"

namespace sim {

namespace {

constexpr uint64_t kConInSignature = 0x4e494e4f434253ULL;  // "SBCONIN"

std::unordered_set<const void*>& LiveShells() {
  static std::unordered_set<const void*> shells;
  return shells;
}

void ThrowExhausted(const std::string& message) {
  throw KeyScriptExhausted(message);
}

}  // namespace

struct ConsoleIn::Shell {
  EFI_SIMPLE_TEXT_IN_PROTOCOL protocol;  // first: This points here
  uint64_t signature;
  ConsoleIn* owner;
};

ConsoleIn::ConsoleIn(TestBed& bed) : bed_(bed), shell_(new Shell{}), handler_(ThrowExhausted) {
  shell_->signature = kConInSignature;
  shell_->owner = this;
  shell_->protocol.Reset = &ConsoleIn::Reset;
  shell_->protocol.ReadKeyStroke = &ConsoleIn::ReadKeyStroke;
  shell_->protocol.WaitForKey = nullptr;
  LiveShells().insert(shell_);
}

ConsoleIn::~ConsoleIn() {
  LiveShells().erase(shell_);
  delete shell_;
}

EFI_SIMPLE_TEXT_IN_PROTOCOL* ConsoleIn::Protocol() {
  return &shell_->protocol;
}

void ConsoleIn::PushKey(char16_t unicode, uint16_t scanCode) {
  EFI_INPUT_KEY key{};
  key.ScanCode = scanCode;
  key.UnicodeChar = static_cast<CHAR16>(unicode);
  keys_.push_back(key);
  StartNewRun();
}

void ConsoleIn::PushKeys(const std::u16string& keys) {
  for (char16_t ch : keys) PushKey(ch);
}

void ConsoleIn::SetPollLimits(size_t polls, uint64_t waitMicroseconds) {
  pollLimit_ = polls;
  waitLimitMicroseconds_ = waitMicroseconds;
}

void ConsoleIn::SetExhaustedHandler(ExhaustedHandler handler) {
  handler_ = handler ? std::move(handler) : ExhaustedHandler(ThrowExhausted);
}

void ConsoleIn::StartNewRun() {
  emptyPolls_ = 0;
  reported_ = false;
}

void ConsoleIn::EmptyPoll() {
  const uint64_t now = bed_.clock().NowMicroseconds();
  if (emptyPolls_ == 0) runStartMicroseconds_ = now;
  ++emptyPolls_;
  const uint64_t waited = now - runStartMicroseconds_;
  if (emptyPolls_ <= pollLimit_ && waited <= waitLimitMicroseconds_) return;

  const std::string message = "read past the key script (" + std::to_string(emptyPolls_) +
                              " polls without a key over " + std::to_string(waited / 1000) +
                              " ms of virtual time, " + std::to_string(keysRead_) +
                              " scripted keys read)";
  if (!reported_) {
    reported_ = true;
    bed_.ReportError(message);
  }
  handler_(message);
}

ConsoleIn* ConsoleIn::FromProtocol(EFI_SIMPLE_TEXT_IN_PROTOCOL* This) {
  if (This != nullptr && LiveShells().count(This) != 0) {
    Shell* shell = reinterpret_cast<Shell*>(This);
    if (shell->signature == kConInSignature) return shell->owner;
  }
  if (TestBed* bed = TestBed::Current()) {
    bed->ReportError("ConIn called with a protocol pointer that is not a live keyboard");
  } else {
    std::fprintf(stderr, "test bed: ConIn called with no test bed alive\n");
  }
  return nullptr;
}

EFI_STATUS EFIAPI ConsoleIn::Reset(EFI_SIMPLE_TEXT_IN_PROTOCOL* This, BOOLEAN) {
  // A keyboard reset drops typed-ahead keys on real hardware; the script is
  // what the test means to be typed, so it stays.
  return FromProtocol(This) != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ConsoleIn::ReadKeyStroke(EFI_SIMPLE_TEXT_IN_PROTOCOL* This, EFI_INPUT_KEY* Key) {
  GuardCheckpoint();  // a run whose key script ran out ends here
  ConsoleIn* self = FromProtocol(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (Key == nullptr) {
    self->bed_.ReportError("ConIn->ReadKeyStroke called with a NULL key");
    return EFI_INVALID_PARAMETER;
  }
  if (self->keys_.empty()) {
    self->EmptyPoll();
    return EFI_NOT_READY;
  }
  *Key = self->keys_.front();
  self->keys_.pop_front();
  ++self->keysRead_;
  return EFI_SUCCESS;
}

}  // namespace sim
