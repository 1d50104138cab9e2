// The station's history files: the file table, circular files of journal
// and memo lines, records stamped from the station clock, and the controls
// tests use to fill, wrap, clear, overrun and corrupt them.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "station/station_internal.h"

namespace peraxsim {
namespace {

// Exclusive end of the register space, held in 32 bits so that an address plus a line count past
// 65535 compares as too large instead of wrapping to a small number.
constexpr uint32_t kRegisters = 65536;

// Both ranges are half-open, so ranges that only touch do not meet: 10 registers from 100 end
// before 110, and a range starting at 110 is clear of them.
bool Meets(uint32_t start, uint32_t count, uint32_t from, uint32_t to) {
  return start < to && from < start + count;
}

}  // namespace

// A file takes one register per line, however many words the line holds, so its claim runs from
// address to address + lines. Caller holds the lock.
bool Station::Impl::AreaFreeLocked(uint32_t address, uint32_t lines) const {
  if (address + lines > kRegisters) return false;
  if (Meets(address, lines, kClockRegister, kClockRegister + kClockWords)) return false;
  if (Meets(address, lines, kFileSelect, kFileHeader + kHeaderWords)) return false;
  if (Meets(address, lines, kFileTable, kFileTable + static_cast<uint32_t>(tableWords)))
    return false;
  for (const HistoryFile& f : files)
    if (Meets(address, lines, f.address, uint32_t{f.address} + f.fileLines)) return false;
  return true;
}

bool Station::Impl::AddFileLocked(uint16_t fileNumber, uint16_t fileLines, uint16_t address) {
  if (fileNumber == 0 || fileNumber == kEmptySlot || fileLines == 0) return false;
  if (FindFileLocked(fileNumber) != nullptr || !AreaFreeLocked(address, fileLines)) return false;
  // The slot is found before anything is changed, so a full table refuses the file and leaves no
  // trace of it. The end mark's own slot counts as usable.
  int position = -1;
  for (int p = 0; p < tableWords && position < 0; ++p)
    if (table[p] == kEmptySlot || p == endMark) position = p;
  if (position < 0) return false;

  HistoryFile f;
  f.number = fileNumber;
  f.fileLines = fileLines;
  f.lineWords = fileNumber == kJournalFile ? kJournalLineWords : kMemoLineWords;
  f.address = address;
  // The full capacity is laid out at once, zero-filled. Appends then overwrite in place and never
  // grow the vector.
  f.lines.assign(size_t{fileLines} * f.lineWords, 0);
  files.push_back(std::move(f));

  table[position] = fileNumber;
  // The new number has replaced the end mark, so the mark moves to the next empty slot: with the
  // mark at 3 and slot 4 empty, the file lands in 3 and the mark in 4. With no empty slot after
  // it, the table has no mark and endMark stays -1.
  if (position == endMark) {
    endMark = -1;
    for (int p = position + 1; p < tableWords && endMark < 0; ++p)
      if (table[p] == kEmptySlot) endMark = p;
    if (endMark >= 0) table[endMark] = kTableEnd;
  }
  return true;
}

// lastLine is the one-based number of the newest line, 0 when none, which makes it also the
// zero-based index of the next one. In a file of 3 lines with lastLine 3, the index is 3 % 3 = 0:
// the oldest line is overwritten, lastLine becomes 1 and linesUsed stays 3. words must hold
// lineWords words.
bool Station::Impl::AppendLocked(HistoryFile& f, const uint16_t* words) {
  const uint16_t index = static_cast<uint16_t>(f.lastLine % f.fileLines);
  std::copy(words, words + f.lineWords, f.lines.begin() + ptrdiff_t{index} * f.lineWords);
  f.lastLine = static_cast<uint16_t>(index + 1);
  f.linesUsed = std::min<uint16_t>(static_cast<uint16_t>(f.linesUsed + 1), f.fileLines);
  return true;
}

bool Station::Impl::AppendStampedLocked(HistoryFile& f, uint16_t jbusAddress, uint16_t wa,
                                        uint16_t wb) {
  const uint16_t date = DateWord(clock.year, clock.month, clock.day);
  const uint16_t time = TimeWord(clock.hour, clock.minute, clock.second);
  const uint16_t journal[kJournalLineWords] = {date, time, jbusAddress, wa, wb};
  const uint16_t memo[kMemoLineWords] = {date, time, wa, wb};
  AppendLocked(f, f.lineWords == kJournalLineWords ? journal : memo);
  // Moved only after the stamp is taken, so the record carries the time before the step and the
  // next record a later one.
  AdvanceClockLocked(2);
  return true;
}

bool Station::AddFile(uint16_t fileNumber, uint16_t fileLines, uint16_t address) {
  annotated::MutexLock lock(impl_->mutex);
  return impl_->AddFileLocked(fileNumber, fileLines, address);
}

// Tries the multiples of 0x1000 from 0x1000 to 0xF000 and takes the first where the whole file
// fits. A bad or duplicate file number still fails there, since other addresses are not tried for
// it.
bool Station::AddFile(uint16_t fileNumber, uint16_t fileLines) {
  annotated::MutexLock lock(impl_->mutex);
  for (uint32_t address = 0x1000; address < kRegisters; address += 0x1000)
    if (impl_->AreaFreeLocked(address, fileLines))
      return impl_->AddFileLocked(fileNumber, fileLines, static_cast<uint16_t>(address));
  return false;
}

bool Station::AppendJournal(uint16_t jbusAddress, uint16_t wa, uint16_t wb) {
  annotated::MutexLock lock(impl_->mutex);
  HistoryFile* f = impl_->FindFileLocked(kJournalFile);
  return f != nullptr && impl_->AppendStampedLocked(*f, jbusAddress, wa, wb);
}

bool Station::AppendMemo(uint16_t fileNumber, uint16_t wa, uint16_t wb) {
  annotated::MutexLock lock(impl_->mutex);
  // The journal is refused because its lines have a different layout; the 0 passed below as the
  // address is not stored in a memo line.
  HistoryFile* f = fileNumber == kJournalFile ? nullptr : impl_->FindFileLocked(fileNumber);
  return f != nullptr && impl_->AppendStampedLocked(*f, 0, wa, wb);
}

// Stores the words as given, with no stamp and no clock step. The size must match exactly, since
// AppendLocked copies lineWords words unchecked.
bool Station::AppendLine(uint16_t fileNumber, const std::vector<uint16_t>& words) {
  annotated::MutexLock lock(impl_->mutex);
  HistoryFile* f = impl_->FindFileLocked(fileNumber);
  return f != nullptr && words.size() == f->lineWords && impl_->AppendLocked(*f, words.data());
}

int Station::AppendMany(uint16_t fileNumber, int count, uint16_t jbusAddress) {
  annotated::MutexLock lock(impl_->mutex);
  HistoryFile* f = impl_->FindFileLocked(fileNumber);
  int done = 0;
  // The sequence number goes into the last word and runs on across calls and files, so successive
  // records can be told apart.
  for (; f != nullptr && done < count; ++done)
    impl_->AppendStampedLocked(*f, jbusAddress, 0, ++impl_->recordSequence);
  return done;
}

int Station::Overrun(uint16_t fileNumber, uint16_t jbusAddress) {
  int lines = 0;
  {
    annotated::MutexLock lock(impl_->mutex);
    const HistoryFile* f = impl_->FindFileLocked(fileNumber);
    if (f == nullptr) return 0;
    lines = f->fileLines;
  }
  // One line more than the capacity overwrites at least one record: an empty file of 100 lines
  // ends with linesUsed 100 and lastLine 1.
  return AppendMany(fileNumber, lines + 1, jbusAddress);
}

// Empties the file but keeps its table entry, address and header overrides.
void Station::ClearFile(uint16_t fileNumber) {
  annotated::MutexLock lock(impl_->mutex);
  if (HistoryFile* f = impl_->FindFileLocked(fileNumber)) {
    f->linesUsed = 0;
    f->lastLine = 0;
    std::fill(f->lines.begin(), f->lines.end(), 0);
  }
}

bool Station::SetPosition(uint16_t fileNumber, uint16_t linesUsed, uint16_t lastLine) {
  annotated::MutexLock lock(impl_->mutex);
  HistoryFile* f = impl_->FindFileLocked(fileNumber);
  // Accepts 0 and 0 for an empty file, else a lastLine from 1 to linesUsed. The stored words stay
  // as they are; only the place of the next append moves.
  if (f == nullptr || linesUsed > f->fileLines || lastLine > linesUsed ||
      (linesUsed > 0 && lastLine == 0))
    return false;
  f->linesUsed = linesUsed;
  f->lastLine = lastLine;
  return true;
}

void Station::SetHeaderWord(uint16_t fileNumber, int word, uint16_t value) {
  annotated::MutexLock lock(impl_->mutex);
  HistoryFile* f = impl_->FindFileLocked(fileNumber);
  // Kept apart from linesUsed and lastLine, so appends carry on from the real position whatever
  // the header is made to say.
  if (f != nullptr && word >= 0 && word < kHeaderWords) f->overrides[word] = value;
}

void Station::ClearHeaderWords(uint16_t fileNumber) {
  annotated::MutexLock lock(impl_->mutex);
  if (HistoryFile* f = impl_->FindFileLocked(fileNumber)) f->overrides = {};
}

std::vector<uint16_t> Station::Header(uint16_t fileNumber) const {
  annotated::MutexLock lock(impl_->mutex);
  std::vector<uint16_t> out;
  if (const HistoryFile* f = impl_->FindFileLocked(fileNumber))
    for (int w = 0; w < kHeaderWords; ++w) out.push_back(impl_->HeaderWordLocked(*f, w));
  return out;
}

// Changes the table word alone: no file is added or removed by it.
void Station::SetFileTableEntry(int position, uint16_t value) {
  annotated::MutexLock lock(impl_->mutex);
  if (position < 0 || position >= impl_->tableWords) return;
  impl_->table[position] = value;
  // Forgetting the mark keeps AddFileLocked from taking this slot as the table's end and
  // overwriting the value just set.
  if (position == impl_->endMark) impl_->endMark = -1;
}

uint16_t Station::FileTableEntry(int position) const {
  annotated::MutexLock lock(impl_->mutex);
  return position >= 0 && position < impl_->tableWords ? impl_->table[position] : kEmptySlot;
}

int Station::FileTableWords() const {
  annotated::MutexLock lock(impl_->mutex);
  return impl_->tableWords;
}

uint16_t Station::LinesUsed(uint16_t fileNumber) const {
  annotated::MutexLock lock(impl_->mutex);
  const HistoryFile* f = impl_->FindFileLocked(fileNumber);
  return f ? f->linesUsed : 0;
}

uint16_t Station::LastLine(uint16_t fileNumber) const {
  annotated::MutexLock lock(impl_->mutex);
  const HistoryFile* f = impl_->FindFileLocked(fileNumber);
  return f ? f->lastLine : 0;
}

uint16_t Station::FileAddress(uint16_t fileNumber) const {
  annotated::MutexLock lock(impl_->mutex);
  const HistoryFile* f = impl_->FindFileLocked(fileNumber);
  return f ? f->address : 0;
}

// index is the zero-based place in storage, so the newest line is at LastLine - 1. Places not yet
// written read as zeros; an unknown file or an index past the capacity gives an empty vector.
std::vector<uint16_t> Station::Line(uint16_t fileNumber, int index) const {
  annotated::MutexLock lock(impl_->mutex);
  const HistoryFile* f = impl_->FindFileLocked(fileNumber);
  if (f == nullptr || index < 0 || index >= f->fileLines) return {};
  const auto first = f->lines.begin() + ptrdiff_t{index} * f->lineWords;
  return {first, first + f->lineWords};
}

uint16_t Station::SelectedFile() const {
  annotated::MutexLock lock(impl_->mutex);
  return impl_->selected;
}

}  // namespace peraxsim
