// Gate address parser, the memory-type table and the two parser commands.
//
// The memory-type table says what a memory-type letter implies: width, block
// limit, host gate types, sampling, and where a read or a write of the gate
// goes. The parser, the gate I/O commands, the busy-station guard, sampling
// control and record logging ask it through FindMemoryType, TiedToOnline and
// SwitchedBySampling instead of keeping lists of their own.
#pragma once

#include <cstdint>
#include <span>

#include "vpiktx/vpi.h"

namespace vpiktx {

// Host gate type masks (bit i = host gate type i accepted).
inline constexpr uint8_t kWordGateTypes =
    (1u << VPI_GATE_16BIT_0) | (1u << VPI_GATE_16BIT_1) | (1u << VPI_GATE_16BIT_2);
inline constexpr uint8_t kFloatGateTypes = 1u << VPI_GATE_FLOAT;
inline constexpr uint8_t kLongGateTypes = (1u << VPI_GATE_32BIT_4) | (1u << VPI_GATE_32BIT_5);
inline constexpr uint8_t kDigitalGateTypes = 1u << VPI_GATE_DIGITAL;

// Where a read of a gate goes.
enum class ReadPath : uint8_t {
  kStation,     // a JBUS read with readFunction
  kConnection,  // answered with the station's connection reference
  kLastQuery,   // answered from the last-query table
  kClock,       // sets the station's clock
  kFigures,     // answered from the station figures
  kRefused,
};
// Where a write of a gate goes.
enum class WritePath : uint8_t {
  kStation,         // a JBUS single-bit or single-word write
  kConnectionGate,  // answers, dials or hangs up the station
  kClock,           // sets the station's clock
  kFigures,         // address 0 resets the station figures, others are refused
  kRefused,
};
// What a request may do while a reader thread collects from the station.
enum class WhileCollecting : uint8_t { kRefused, kReadsPass, kAllPass };

// What a memory-type letter stands for.
struct MemoryType {
  char letter;
  uint8_t width;            // 1, 16 or 32
  int16_t blockLimit;       // largest block count; 0 = no blocks
  bool tiedToOnline;        // single gate starts out of sampling, flag 16 when unconnected
  bool switchedBySampling;  // EnableSampling sets its flag on connect / disconnect
  // Host gate types a single gate of this type needs (bit i = type i);
  // a gate with a bit number always needs the digital type.
  uint8_t hostGateTypes;
  ReadPath read;
  uint8_t readFunction;  // JBUS function of a station read; 0 for other paths
  WritePath write;
  WhileCollecting whileCollecting;
  bool counter;    // a 24-bit counter in a 32-bit element
  bool inHistory;  // a history record's value may belong to a gate of the type
};

// The table entry of a memory-type letter ('1' '2' '3' '4' 'C' 'F' 'H' 'S'
// 'E' 'I' 'D' 'A' 'L'); nullptr for any other value, any int accepted.
const MemoryType* FindMemoryType(int letter);
// Every entry, in the order of the letters above.
std::span<const MemoryType> MemoryTypes();
// True for '1' '2' '3' '4' 'C' 'F' 'S': a single gate is taken out of sampling
// when set up and whenever it is read or written without a connection.
bool TiedToOnline(int letter);
// True for '1' '2' '3' '4' 'C' 'F': EnableSampling switches the gate's flag.
bool SwitchedBySampling(int letter);
// True when a read (or write) of a gate of the letter talks to the station on
// its line: the station and clock paths. A connection gate's write answers,
// dials or hangs up and starts its own reader.
bool TalksToStation(int letter, bool write);

// Checks record->addressText and fills record->gate.
// Returns 0 (accepted, GateAddress filled) or 1 (refused; one level-32 line
// logged except for memory type '0'; record->gate undefined).
// Reads at most 9 characters of the text and never past its NUL; a null text
// is refused with the length line. request->vpiNumber is read only for a
// '$A' text, instance->stationModel only for an 'F' text; a null instance
// counts as a station that is not a P200X, a null request as a VPI mismatch.
// The caller must pass a valid record.
int Parse(VpiInstance* instance, GateParseRecord* record, VpiRequest* request);

// Handlers of commands 3 and 4: the request's argument is a GateParseRecord.
// Return 0 (gate accepted, record->gate holds the parse) or 1 (rejected, one
// level-32 line logged, except a silent '0' type). Host call failures during
// the sampling set-up of SingleParse are logged and never reject the gate.
// A null argument is rejected with 1 and no line.
int32_t SingleParse(VpiRequest* request);
int32_t BlockParse(VpiRequest* request);

}  // namespace vpiktx
