// The test bed's text console: an 80 x 25 grid of cells (character and
// attribute), a cursor and a transcript of every string written, behind a
// Simple Text Output protocol with the one text mode 0.
#pragma once

#include <cstdint>
#include <string>

#include "uefi.h"

namespace sim {

class TestBed;

class ConsoleOut {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  // The attribute after Reset: light grey on black.
  static constexpr uint8_t kDefaultAttribute = EFI_LIGHTGRAY;

  explicit ConsoleOut(TestBed& bed);
  ~ConsoleOut();
  ConsoleOut(const ConsoleOut&) = delete;
  ConsoleOut& operator=(const ConsoleOut&) = delete;

  EFI_SIMPLE_TEXT_OUT_PROTOCOL* Protocol();

  // Everything ever written through OutputString, as it was given.
  const std::u16string& Transcript() const { return transcript_; }
  // The transcript with characters outside 0x20..0x7E (CR and LF kept)
  // shown as '?', for readable test messages.
  std::string TranscriptText() const;
  void ClearTranscript() { transcript_.clear(); }

  // The screen as 25 lines of 80 characters joined by '\n', trailing blanks
  // of each line trimmed; characters outside 0x20..0x7E are shown as '?'.
  std::string ScreenText() const;
  // One row of ScreenText (trimmed the same way).
  std::string RowText(int row) const;
  // Cell contents; a position outside the screen throws std::out_of_range.
  char16_t CharAt(int col, int row) const;
  uint8_t AttrAt(int col, int row) const;

  int CursorColumn() const;
  int CursorRow() const;
  bool CursorVisible() const;
  uint8_t Attribute() const;

 private:
  struct Cell {
    char16_t ch;
    uint8_t attr;
  };
  struct Shell;  // the protocol with a signature and the owner

  static ConsoleOut* FromProtocol(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This);
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, CHAR16* String);
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, CHAR16* String);
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, UINTN ModeNumber,
                                     UINTN* Columns, UINTN* Rows);
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, UINTN ModeNumber);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, UINTN Attribute);
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This);
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, UINTN Column,
                                             UINTN Row);
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, BOOLEAN Visible);

  static bool HasGlyph(char16_t ch);
  void Clear();
  void Put(char16_t ch);
  void LineFeed();
  void CheckPosition(int col, int row) const;

  TestBed& bed_;
  Shell* shell_;
  SIMPLE_TEXT_OUTPUT_MODE mode_{};
  Cell cells_[kRows][kColumns];
  std::u16string transcript_;
};

}  // namespace sim
