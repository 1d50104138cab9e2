// Gate address parser, the memory-type table and the two parser commands.
#pragma once

#include <cstdint>

#include "vpiktx/vpi.h"

namespace vpiktx {

// What a memory-type letter stands for. The one table the rest of the driver
// consults; nothing else repeats this knowledge.
struct MemoryType {
  char letter;
  uint8_t width;         // 1, 16 or 32
  int16_t blockLimit;    // largest block count; 0 = no blocks
  bool tiedToOnline;     // single gate starts out of sampling, flag 16 when unconnected
  bool switchedBySampling;  // EnableSampling sets its flag on connect / disconnect
  // Host gate types a single gate of this type needs (bit i = type i);
  // a gate with a bit number always needs the digital type.
  uint8_t hostGateTypes;
};

// nullptr for a letter that is not a memory type.
const MemoryType* FindMemoryType(int letter);
bool TiedToOnline(int letter);
bool SwitchedBySampling(int letter);

// Returns 0 (accepted, GateAddress filled) or 1 (refused; one level-32 line
// logged except for memory type '0').
int Parse(VpiInstance* instance, GateParseRecord* record, VpiRequest* request);

int32_t SingleParse(VpiRequest* request);
int32_t BlockParse(VpiRequest* request);

}  // namespace vpiktx
