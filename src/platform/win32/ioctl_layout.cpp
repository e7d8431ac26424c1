// Checks the layouts of platform/ioctl_layout.h against the SDK headers.
#include "platform/ioctl_layout.h"

#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
#include <ntddndis.h>

#include <cstddef>

namespace L = PopMgr::plat::ioctl;

// A mismatch here stops the build and costs nothing at run time. DeviceIoControl picks the request
// by this number alone, so a wrong constant would ask the driver for something else.
static_assert(SMART_GET_VERSION == L::kSmartGetVersion, "SMART_GET_VERSION");
static_assert(SMART_RCV_DRIVE_DATA == L::kSmartRcvDriveData, "SMART_RCV_DRIVE_DATA");
static_assert(IOCTL_SCSI_MINIPORT == L::kScsiMiniport, "IOCTL_SCSI_MINIPORT");
// IOCTL_SCSI_MINIPORT_IDENTIFY ((FILE_DEVICE_SCSI << 16) + 0x0501) is a DDK
// definition that the SDK headers lack.
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == L::kStorageQueryProperty,
              "IOCTL_STORAGE_QUERY_PROPERTY");
static_assert(IOCTL_NDIS_QUERY_GLOBAL_STATS == L::kNdisQueryGlobalStats,
              "IOCTL_NDIS_QUERY_GLOBAL_STATS");
// OIDs travel as input data of the NDIS query, so the compiler could not notice a wrong one at the
// point of use.
static_assert(OID_802_3_PERMANENT_ADDRESS == L::kOid8023PermanentAddress, "OID");
static_assert(OID_GEN_PHYSICAL_MEDIUM == L::kOidGenPhysicalMedium, "OID");
static_assert(OID_GEN_PHYSICAL_MEDIUM_EX == L::kOidGenPhysicalMediumEx, "OID");
// These are values for the command register, one for ATA and one for ATAPI devices. Both share one
// assertion, so its failure does not tell which of them differs.
static_assert(ID_CMD == L::kAtaIdentifyDevice && ATAPI_ID_CMD == L::kAtaIdentifyPacketDevice,
              "ATA commands");
// Identify data is 256 words of 16 bits, hence 512 bytes.
static_assert(IDENTIFY_BUFFER_SIZE == L::kIdentifyDataSize, "IDENTIFY_BUFFER_SIZE");

// Three single bytes precede the device map, which puts it at offset 3.
static_assert(sizeof(GETVERSIONINPARAMS) == L::kGetVersionInParamsSize, "GETVERSIONINPARAMS");
static_assert(offsetof(GETVERSIONINPARAMS, bIDEDeviceMap) == L::kGviIdeDeviceMap,
              "GETVERSIONINPARAMS");

// The registers are single bytes, so swapping two of them would keep the size of 8 unchanged. That
// is why the offsets are checked one by one as well.
static_assert(sizeof(IDEREGS) == L::kIdeRegsSize, "IDEREGS");
static_assert(offsetof(IDEREGS, bFeaturesReg) == L::kIdeFeatures, "IDEREGS");
static_assert(offsetof(IDEREGS, bSectorCountReg) == L::kIdeSectorCount, "IDEREGS");
static_assert(offsetof(IDEREGS, bSectorNumberReg) == L::kIdeSectorNumber, "IDEREGS");
static_assert(offsetof(IDEREGS, bCylLowReg) == L::kIdeCylLow, "IDEREGS");
static_assert(offsetof(IDEREGS, bCylHighReg) == L::kIdeCylHigh, "IDEREGS");
static_assert(offsetof(IDEREGS, bDriveHeadReg) == L::kIdeDriveHead, "IDEREGS");
static_assert(offsetof(IDEREGS, bCommandReg) == L::kIdeCommand, "IDEREGS");

// The structure is byte-packed and ends in a one-byte array that marks where variable data starts.
// The size is thus 33 while the data begins at offset 32, so buffer lengths should be computed
// from the offset, not from the size.
static_assert(sizeof(SENDCMDINPARAMS) == L::kSendCmdInParamsSize, "SENDCMDINPARAMS");
static_assert(offsetof(SENDCMDINPARAMS, cBufferSize) == L::kSciBufferSize, "SENDCMDINPARAMS");
static_assert(offsetof(SENDCMDINPARAMS, irDriveRegs) == L::kSciDriveRegs, "SENDCMDINPARAMS");
static_assert(offsetof(SENDCMDINPARAMS, bDriveNumber) == L::kSciDriveNumber, "SENDCMDINPARAMS");
static_assert(offsetof(SENDCMDINPARAMS, bBuffer) == L::kSciBuffer, "SENDCMDINPARAMS");

// The same trailing array appears here: data starts at 16 and the size is 17. A reply with 512
// bytes of identify data needs 16 + 512 = 528 bytes.
static_assert(sizeof(SENDCMDOUTPARAMS) == L::kSendCmdOutParamsSize, "SENDCMDOUTPARAMS");
static_assert(offsetof(SENDCMDOUTPARAMS, bBuffer) == L::kScoBuffer, "SENDCMDOUTPARAMS");

// The header is 4 + 8 + 4 * 4 = 28 bytes, with the signature as the 8-byte part. Request data
// follows directly after it, so a wrong size would shift the whole payload.
static_assert(sizeof(SRB_IO_CONTROL) == L::kSrbIoControlSize, "SRB_IO_CONTROL");
static_assert(offsetof(SRB_IO_CONTROL, HeaderLength) == L::kSrbHeaderLength, "SRB_IO_CONTROL");
static_assert(offsetof(SRB_IO_CONTROL, Signature) == L::kSrbSignature, "SRB_IO_CONTROL");
static_assert(offsetof(SRB_IO_CONTROL, Timeout) == L::kSrbTimeout, "SRB_IO_CONTROL");
static_assert(offsetof(SRB_IO_CONTROL, ControlCode) == L::kSrbControlCode, "SRB_IO_CONTROL");
static_assert(offsetof(SRB_IO_CONTROL, ReturnCode) == L::kSrbReturnCode, "SRB_IO_CONTROL");
static_assert(offsetof(SRB_IO_CONTROL, Length) == L::kSrbLength, "SRB_IO_CONTROL");

// Two 4-byte enums and a one-byte array make 9 bytes, which alignment rounds up to 12.
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == L::kStoragePropertyQuerySize,
              "STORAGE_PROPERTY_QUERY");
static_assert(offsetof(STORAGE_PROPERTY_QUERY, PropertyId) == L::kSpqPropertyId,
              "STORAGE_PROPERTY_QUERY");
static_assert(offsetof(STORAGE_PROPERTY_QUERY, QueryType) == L::kSpqQueryType,
              "STORAGE_PROPERTY_QUERY");
// These are enumerators, not macros, so an #if could not compare them; static_assert can.
static_assert(StorageDeviceProperty == L::kStorageDeviceProperty &&
                  PropertyStandardQuery == L::kPropertyStandardQuery,
              "STORAGE_PROPERTY_QUERY values");

// The fixed fields end at 36, where a one-byte array starts, and padding brings the size to 40.
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == L::kStorageDeviceDescriptorSize,
              "STORAGE_DEVICE_DESCRIPTOR");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, Version) == L::kSddVersion, "SDD");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, Size) == L::kSddSize, "SDD");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceType) == L::kSddDeviceType, "SDD");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RemovableMedia) == L::kSddRemovableMedia, "SDD");
// This field and the next three hold byte distances from the start of the descriptor to strings,
// not the strings themselves. Zero means that the device supplied none.
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == L::kSddVendorIdOffset, "SDD");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == L::kSddProductIdOffset,
              "SDD");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset) ==
                  L::kSddProductRevisionOffset,
              "SDD");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) == L::kSddSerialNumberOffset,
              "SDD");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == L::kSddBusType, "SDD");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength) ==
                  L::kSddRawPropertiesLength,
              "SDD");
