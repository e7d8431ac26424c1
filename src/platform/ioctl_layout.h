// Control codes, object ids and byte layouts of the published Windows disk,
// SCSI miniport and NDIS interfaces, for portable code that builds requests
// and parses answers as bytes. win32/ioctl_layout.cpp checks every value here
// against the SDK headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PopMgr::plat::ioctl {

// Control codes.
constexpr uint32_t kSmartGetVersion = 0x00074080;       // SMART_GET_VERSION
constexpr uint32_t kSmartRcvDriveData = 0x0007C088;     // SMART_RCV_DRIVE_DATA
constexpr uint32_t kScsiMiniport = 0x0004D008;          // IOCTL_SCSI_MINIPORT
constexpr uint32_t kScsiMiniportIdentify = 0x001B0501;  // IOCTL_SCSI_MINIPORT_IDENTIFY
constexpr uint32_t kStorageQueryProperty = 0x002D1400;  // IOCTL_STORAGE_QUERY_PROPERTY
constexpr uint32_t kNdisQueryGlobalStats = 0x00170002;  // IOCTL_NDIS_QUERY_GLOBAL_STATS

// NDIS object ids.
constexpr uint32_t kOid8023PermanentAddress = 0x01010101;  // OID_802_3_PERMANENT_ADDRESS
constexpr uint32_t kOidGenPhysicalMedium = 0x00010202;     // OID_GEN_PHYSICAL_MEDIUM
constexpr uint32_t kOidGenPhysicalMediumEx = 0x00010213;   // OID_GEN_PHYSICAL_MEDIUM_EX

// ATA commands (IDEREGS.bCommandReg).
constexpr uint8_t kAtaIdentifyDevice = 0xEC;        // ID_CMD
constexpr uint8_t kAtaIdentifyPacketDevice = 0xA1;  // ATAPI_ID_CMD
constexpr size_t kIdentifyDataSize = 512;           // IDENTIFY_BUFFER_SIZE

// GETVERSIONINPARAMS (packed).
constexpr size_t kGetVersionInParamsSize = 24;
constexpr size_t kGviIdeDeviceMap = 3;  // bIDEDeviceMap

// IDEREGS (packed, 8 bytes), offsets inside the register block.
constexpr size_t kIdeRegsSize = 8;
constexpr size_t kIdeFeatures = 0;
constexpr size_t kIdeSectorCount = 1;
constexpr size_t kIdeSectorNumber = 2;
constexpr size_t kIdeCylLow = 3;
constexpr size_t kIdeCylHigh = 4;
constexpr size_t kIdeDriveHead = 5;
constexpr size_t kIdeCommand = 6;

// SENDCMDINPARAMS (packed; 33 bytes including the one-byte bBuffer).
constexpr size_t kSendCmdInParamsSize = 33;
constexpr size_t kSciBufferSize = 0;    // cBufferSize
constexpr size_t kSciDriveRegs = 4;     // irDriveRegs
constexpr size_t kSciDriveNumber = 12;  // bDriveNumber
constexpr size_t kSciBuffer = 32;       // bBuffer

// SENDCMDOUTPARAMS (packed; 17 bytes including the one-byte bBuffer).
constexpr size_t kSendCmdOutParamsSize = 17;
constexpr size_t kScoBuffer = 16;  // bBuffer: the returned data start here

// SRB_IO_CONTROL (28 bytes).
constexpr size_t kSrbIoControlSize = 28;
constexpr size_t kSrbHeaderLength = 0;
constexpr size_t kSrbSignature = 4;  // 8 bytes
constexpr size_t kSrbTimeout = 12;
constexpr size_t kSrbControlCode = 16;
constexpr size_t kSrbReturnCode = 20;
constexpr size_t kSrbLength = 24;

// STORAGE_PROPERTY_QUERY (12 bytes); StorageDeviceProperty and
// PropertyStandardQuery are both 0.
constexpr size_t kStoragePropertyQuerySize = 12;
constexpr size_t kSpqPropertyId = 0;
constexpr size_t kSpqQueryType = 4;
constexpr uint32_t kStorageDeviceProperty = 0;
constexpr uint32_t kPropertyStandardQuery = 0;

// STORAGE_DEVICE_DESCRIPTOR (40 bytes including one raw property byte).
constexpr size_t kStorageDeviceDescriptorSize = 40;
constexpr size_t kSddVersion = 0;
constexpr size_t kSddSize = 4;
constexpr size_t kSddDeviceType = 8;
constexpr size_t kSddRemovableMedia = 10;
constexpr size_t kSddVendorIdOffset = 12;
constexpr size_t kSddProductIdOffset = 16;
constexpr size_t kSddProductRevisionOffset = 20;
constexpr size_t kSddSerialNumberOffset = 24;
constexpr size_t kSddBusType = 28;
constexpr size_t kSddRawPropertiesLength = 32;

}  // namespace PopMgr::plat::ioctl
