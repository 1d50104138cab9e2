/*
 * VPIKTX host boundary.
 *
 * The records the Orvane host passes to VpiMain, the command codes, and the
 * per-instance block. Plain C: the host owns every record; the driver keeps no
 * pointer to a request or argument after VpiMain returns. Integers are 32-bit
 * unless the field says otherwise; records use natural alignment.
 */
#ifndef VPIKTX_VPI_H
#define VPIKTX_VPI_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VPIKTX_EXPORT __declspec(dllexport)
#define VPIKTX_CALL __cdecl
#else
#define VPIKTX_EXPORT __attribute__((visibility("default")))
#define VPIKTX_CALL
#endif

/* Command codes (VpiRequest.command). 8, 9 and 16 have no handler. */
enum {
  VPI_COLD_START = 1,
  VPI_WARM_START = 2,
  VPI_SINGLE_ADDRESS_PARSER = 3,
  VPI_BLOCK_ADDRESS_PARSER = 4,
  VPI_SINGLE_READ = 5,
  VPI_BLOCK_READ = 6,
  VPI_SINGLE_WRITE = 7,
  VPI_BLOCK_WRITE = 10,
  VPI_END_VPI = 11,
  VPI_CLOSE_COM = 12,
  VPI_REOPEN_COM = 13,
  VPI_GET_VPI_INFO = 14,
  VPI_CHANGE_VPI_PARAMS = 15
};

/* Host gate type codes (hostGateType). */
enum {
  VPI_GATE_16BIT_0 = 0,
  VPI_GATE_16BIT_1 = 1,
  VPI_GATE_16BIT_2 = 2,
  VPI_GATE_FLOAT = 3,
  VPI_GATE_32BIT_4 = 4,
  VPI_GATE_32BIT_5 = 5,
  VPI_GATE_DIGITAL = 6
};

#define VPI_STATIONS 256
#define VPI_NO_CONNECTION 255
#define VPI_LAST_QUERY_ENTRY 6
#define VPI_ZONE_SIZE 15

/* Parsed gate address, filled by the address parser. */
typedef struct GateAddress {
  int32_t station;    /* 0..255 */
  int32_t memoryType; /* character code: '1' '2' '3' '4' 'C' 'F' 'H' 'S' 'E' 'I' 'D' 'A' */
  int32_t address;    /* register or bit address; halved for 'C'/'F'; letter code or 1 for 'H' */
  int32_t bitNumber;  /* -1 whole word, 0..15 one bit of a word */
  int32_t width;      /* 1, 16 or 32 */
} GateAddress;

/* Commands 3 and 4. */
typedef struct GateParseRecord {
  const char* addressText; /* NUL-terminated */
  int32_t gateId;
  int32_t hostGateType;
  int32_t count;
  GateAddress gate; /* written by the parser */
} GateParseRecord;

/* Commands 5, 6, 7, 10 and the records the driver builds for its own requests. */
typedef struct GateIoRecord {
  const char* text; /* used only in log lines */
  int32_t reserved1;
  GateAddress gate;
  int32_t hostGateType;
  int32_t count;
  int32_t gateId;
  void* data; /* host value buffer; value word = bytes 2-3 */
  int32_t reserved2;
} GateIoRecord;

/* Command 14. */
typedef struct VpiInfoRecord {
  int32_t infoCode;
  const char* driverName;
  const char* banner;
  uint32_t instanceSize;
  int32_t infoValue;
  int32_t reserved6;
  int32_t reserved7;
  int32_t infoFlag;
} VpiInfoRecord;

/* Command 1: only fullStart is read. */
typedef struct ColdStartRecord {
  int32_t reserved1;
  int32_t reserved2;
  int32_t reserved3;
  int32_t fullStart;
} ColdStartRecord;

typedef struct VpiInstance VpiInstance;

typedef struct VpiRequest {
  VpiInstance* instance;
  uint32_t command;
  uint32_t vpiNumber;
  int32_t disconnectOnBreak;
  void* argument;
} VpiRequest;

/*
 * Per-instance block. Allocated by the host with the size GetVpiInfo reports;
 * ColdStart gives every field its start value.
 */
struct VpiInstance {
  uint32_t commTimeout;   /* hundredths of a second: 500, or 100..2500 */
  uint16_t interFrameGap; /* ms before each frame, 0 = none */
  uint8_t clockSync;      /* 0 or 1 */
  uint8_t inCallCheck;    /* 1 = identity check on incoming calls (INCALL_CHECK); in padding */
  FILE* datFile;          /* the .DAT file, or NULL */
  uint8_t* zones;         /* zoneCapacity records of 15 bytes, sorted */
  uint16_t zoneCount;
  uint16_t zoneCapacity;
  uint8_t lastQuery[VPI_STATIONS][VPI_LAST_QUERY_ENTRY];
  uint32_t alertMode;                 /* 0..4 */
  uint8_t stationModel[VPI_STATIONS]; /* 0 P200, 1 P200X, 2 P200 V2.xx */
  uint8_t connection[VPI_STATIONS];   /* reference, 255 = none */
  uint8_t busy[VPI_STATIONS];         /* 1 while a history reader runs */
  uint16_t sampleFlag;                /* 4 or 8 */
  uint8_t disconnectReadJournal;      /* 0 or 1 */
  uint8_t clientId;
  void* mutex;                   /* instance mutex, or NULL */
  uint8_t noCheck[VPI_STATIONS]; /* 1 = no identity exchange on dial-out (NOCHECK) */
  void* figures; /* the driver's own table of station figures ('L' gates), or NULL */
  /* Written by ColdStart and kept by the driver: tells the block it started
     from a block freed without EndVpi whose address the host reuses. The
     block has no spare bytes on a 32-bit target, so it grows by this. */
  uint64_t startMark;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(VpiInstance) == 2608, "instance block is 2608 bytes on a 32-bit target");
#else
_Static_assert(sizeof(VpiInstance) == 2608, "instance block is 2608 bytes on a 32-bit target");
#endif
#endif

VPIKTX_EXPORT int32_t VPIKTX_CALL VpiMain(VpiRequest* request);

#ifdef __cplusplus
}
#endif

#endif
