#include "sim/uefi/console_out.h"

#include <cstdio>
#include <stdexcept>
#include <unordered_set>

#include "sim/uefi/testbed.h"

namespace sim {

namespace {

constexpr uint64_t kConOutSignature = 0x54554f4e4f434253ULL;  // "SBCONOUT"

// Live protocol instances, so a call through a stale or foreign pointer is
// reported instead of reading freed memory.
std::unordered_set<const void*>& LiveShells() {
  static std::unordered_set<const void*> shells;
  return shells;
}

char Visible(char16_t ch) {
  return ch >= 0x20 && ch <= 0x7E ? static_cast<char>(ch) : '?';
}

}  // namespace

struct ConsoleOut::Shell {
  EFI_SIMPLE_TEXT_OUT_PROTOCOL protocol;  // first: This points here
  uint64_t signature;
  ConsoleOut* owner;
};

ConsoleOut::ConsoleOut(TestBed& bed) : bed_(bed), shell_(new Shell{}) {
  shell_->signature = kConOutSignature;
  shell_->owner = this;
  EFI_SIMPLE_TEXT_OUT_PROTOCOL& p = shell_->protocol;
  p.Reset = &ConsoleOut::Reset;
  p.OutputString = &ConsoleOut::OutputString;
  p.TestString = &ConsoleOut::TestString;
  p.QueryMode = &ConsoleOut::QueryMode;
  p.SetMode = &ConsoleOut::SetMode;
  p.SetAttribute = &ConsoleOut::SetAttribute;
  p.ClearScreen = &ConsoleOut::ClearScreen;
  p.SetCursorPosition = &ConsoleOut::SetCursorPosition;
  p.EnableCursor = &ConsoleOut::EnableCursor;
  p.Mode = &mode_;
  mode_.MaxMode = 1;
  mode_.Mode = 0;
  mode_.Attribute = kDefaultAttribute;
  mode_.CursorVisible = TRUE;
  Clear();
  LiveShells().insert(shell_);
}

ConsoleOut::~ConsoleOut() {
  LiveShells().erase(shell_);
  delete shell_;
}

EFI_SIMPLE_TEXT_OUT_PROTOCOL* ConsoleOut::Protocol() {
  return &shell_->protocol;
}

ConsoleOut* ConsoleOut::FromProtocol(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This) {
  if (This != nullptr && LiveShells().count(This) != 0) {
    Shell* shell = reinterpret_cast<Shell*>(This);
    if (shell->signature == kConOutSignature) return shell->owner;
  }
  if (TestBed* bed = TestBed::Current()) {
    bed->ReportError("ConOut called with a protocol pointer that is not a live console");
  } else {
    std::fprintf(stderr, "test bed: ConOut called with no test bed alive\n");
  }
  return nullptr;
}

void ConsoleOut::Clear() {
  for (auto& row : cells_) {
    for (Cell& cell : row) cell = Cell{u' ', static_cast<uint8_t>(mode_.Attribute)};
  }
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
}

void ConsoleOut::LineFeed() {
  if (mode_.CursorRow + 1 < kRows) {
    ++mode_.CursorRow;
    return;
  }
  // Bottom row: everything moves up one line and a blank line (in the
  // current attribute) appears at the bottom.
  for (int row = 0; row + 1 < kRows; ++row) {
    for (int col = 0; col < kColumns; ++col) cells_[row][col] = cells_[row + 1][col];
  }
  for (Cell& cell : cells_[kRows - 1]) cell = Cell{u' ', static_cast<uint8_t>(mode_.Attribute)};
}

void ConsoleOut::Put(char16_t ch) {
  // The Mode structure is writable by callers; a cursor put out of range
  // that way must not make the grid be written outside its cells.
  if (mode_.CursorColumn < 0 || mode_.CursorColumn >= kColumns || mode_.CursorRow < 0 ||
      mode_.CursorRow >= kRows) {
    bed_.ReportError("ConOut cursor moved outside the screen through the Mode structure");
    mode_.CursorColumn = 0;
    mode_.CursorRow = 0;
  }
  switch (ch) {
    case u'\r':
      mode_.CursorColumn = 0;
      return;
    case u'\n':
      LineFeed();
      return;
    case u'\b':
      if (mode_.CursorColumn > 0) --mode_.CursorColumn;
      return;
    default:
      break;
  }
  cells_[mode_.CursorRow][mode_.CursorColumn] = Cell{ch, static_cast<uint8_t>(mode_.Attribute)};
  // The cursor wraps as soon as the last column is written, as on a
  // firmware console: 80 characters followed by "\r\n" leave a blank line.
  if (++mode_.CursorColumn == kColumns) {
    mode_.CursorColumn = 0;
    LineFeed();
  }
}

bool ConsoleOut::HasGlyph(char16_t ch) {
  if (ch >= 0x20 && ch <= 0x7E) return true;
  if (ch == u'\r' || ch == u'\n' || ch == u'\b') return true;
  if (ch >= 0xA0 && ch <= 0xFF) return true;      // Latin-1
  if (ch >= 0x2500 && ch <= 0x256C) return true;  // box drawing
  switch (ch) {
    case BLOCKELEMENT_FULL_BLOCK:
    case BLOCKELEMENT_LIGHT_SHADE:
    case GEOMETRICSHAPE_UP_TRIANGLE:
    case GEOMETRICSHAPE_RIGHT_TRIANGLE:
    case GEOMETRICSHAPE_DOWN_TRIANGLE:
    case GEOMETRICSHAPE_LEFT_TRIANGLE:
    case ARROW_UP:
    case ARROW_DOWN:
      return true;
    default:
      return false;
  }
}

EFI_STATUS EFIAPI ConsoleOut::Reset(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, BOOLEAN) {
  ConsoleOut* self = FromProtocol(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->mode_.Mode = 0;
  self->mode_.Attribute = kDefaultAttribute;
  self->mode_.CursorVisible = TRUE;
  self->Clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleOut::OutputString(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, CHAR16* String) {
  ConsoleOut* self = FromProtocol(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (String == nullptr) {
    self->bed_.ReportError("ConOut->OutputString called with a NULL string");
    return EFI_INVALID_PARAMETER;
  }
  bool allShown = true;
  for (const CHAR16* p = String; *p != 0; ++p) {
    const char16_t ch = static_cast<char16_t>(*p);
    self->transcript_.push_back(ch);
    self->Put(ch);
    allShown = allShown && HasGlyph(ch);
  }
  // Like a firmware console, a character without a glyph is still written
  // (here as it is) and only makes the call end with a warning.
  return allShown ? EFI_SUCCESS : EFI_WARN_UNKNOWN_GLYPH;
}

EFI_STATUS EFIAPI ConsoleOut::TestString(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, CHAR16* String) {
  ConsoleOut* self = FromProtocol(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  for (const CHAR16* p = String; *p != 0; ++p) {
    if (!HasGlyph(static_cast<char16_t>(*p))) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleOut::QueryMode(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, UINTN ModeNumber,
                                        UINTN* Columns, UINTN* Rows) {
  if (FromProtocol(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  *Columns = kColumns;
  *Rows = kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleOut::SetMode(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, UINTN ModeNumber) {
  ConsoleOut* self = FromProtocol(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  self->mode_.Mode = 0;
  self->Clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleOut::SetAttribute(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, UINTN Attribute) {
  ConsoleOut* self = FromProtocol(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Bits 0-3 foreground, 4-6 background; anything above is not a colour.
  if ((Attribute & ~static_cast<UINTN>(0x7F)) != 0) return EFI_UNSUPPORTED;
  self->mode_.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleOut::ClearScreen(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This) {
  ConsoleOut* self = FromProtocol(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->Clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleOut::SetCursorPosition(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, UINTN Column,
                                                UINTN Row) {
  ConsoleOut* self = FromProtocol(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (Column >= static_cast<UINTN>(kColumns) || Row >= static_cast<UINTN>(kRows))
    return EFI_UNSUPPORTED;
  self->mode_.CursorColumn = static_cast<INT32>(Column);
  self->mode_.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleOut::EnableCursor(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, BOOLEAN Visible) {
  ConsoleOut* self = FromProtocol(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->mode_.CursorVisible = Visible ? TRUE : FALSE;
  return EFI_SUCCESS;
}

std::string ConsoleOut::TranscriptText() const {
  std::string text;
  text.reserve(transcript_.size());
  for (char16_t ch : transcript_)
    text.push_back(ch == u'\r' || ch == u'\n' ? char(ch) : Visible(ch));
  return text;
}

std::string ConsoleOut::RowText(int row) const {
  CheckPosition(0, row);
  std::string line;
  for (const Cell& cell : cells_[row]) line.push_back(Visible(cell.ch));
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

std::string ConsoleOut::ScreenText() const {
  std::string text;
  for (int row = 0; row < kRows; ++row) {
    if (row != 0) text.push_back('\n');
    text += RowText(row);
  }
  return text;
}

void ConsoleOut::CheckPosition(int col, int row) const {
  if (col < 0 || col >= kColumns || row < 0 || row >= kRows)
    throw std::out_of_range("ConsoleOut: cell (" + std::to_string(col) + ", " +
                            std::to_string(row) + ") is outside the 80 x 25 screen");
}

char16_t ConsoleOut::CharAt(int col, int row) const {
  CheckPosition(col, row);
  return cells_[row][col].ch;
}

uint8_t ConsoleOut::AttrAt(int col, int row) const {
  CheckPosition(col, row);
  return cells_[row][col].attr;
}

int ConsoleOut::CursorColumn() const {
  return mode_.CursorColumn;
}
int ConsoleOut::CursorRow() const {
  return mode_.CursorRow;
}
bool ConsoleOut::CursorVisible() const {
  return mode_.CursorVisible != FALSE;
}
uint8_t ConsoleOut::Attribute() const {
  return static_cast<uint8_t>(mode_.Attribute);
}

}  // namespace sim
