// Names of the I/O manager's objects, for records that only hold pointers to them. The objects
// themselves are defined by the I/O manager's header.
#pragma once

struct IRP;
using PIRP = IRP*;
struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
struct FILE_OBJECT;
using PFILE_OBJECT = FILE_OBJECT*;
struct MDL;
using PMDL = MDL*;
struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
struct EPROCESS;
using PEPROCESS = EPROCESS*;
using PKPROCESS = EPROCESS*;
struct ETHREAD;
using PETHREAD = ETHREAD*;
using PKTHREAD = ETHREAD*;
