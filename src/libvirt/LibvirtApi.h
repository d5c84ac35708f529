#pragma once

// libvirt, resolved at run time.
//
// Calvora does not link libvirt: the client library pulls in some forty shared libraries, which would
// slow every start-up although most sessions never open a libvirt connection. Instead the functions
// Calvora calls are looked up with dlopen("libvirt.so.0") + dlsym the first time one of them is used
// (once per process, thread-safe). When the library is missing, or lacks one of the functions, that
// first use throws a LibvirtError that says so; code that opens a connection thus fails with a
// sentence the user can act on.
//
// Call sites stay plain libvirt: include this header (it includes <libvirt/libvirt.h> and
// <libvirt/virterror.h> for the types and constants) and write `virDomainCreate(domain)` as usual.
// Each name below is a macro for a small forwarding function, so it can also be passed as a function
// pointer or a template argument.
//
// To use a libvirt function that is not listed yet, add it in two places, keeping the alphabetical
// order: its name in CALVORA_LIBVIRT_FUNCTIONS and one `#define name CALVORA_LIBVIRT(name)` line
// below it. A function that is missing here fails to link ("undefined reference to `virXxx'"),
// since no libvirt library is linked. Never include another libvirt header after this one: its
// declarations would be rewritten by the macros.

#include <QString>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#define CALVORA_LIBVIRT_FUNCTIONS(X)          \
    X(virConnectClose)                        \
    X(virConnectDomainEventDeregisterAny)     \
    X(virConnectDomainEventRegisterAny)       \
    X(virConnectGetDomainCapabilities)        \
    X(virConnectListAllDomains)               \
    X(virConnectListAllStoragePools)          \
    X(virConnectOpenAuth)                     \
    X(virConnectRegisterCloseCallback)        \
    X(virConnectSetKeepAlive)                 \
    X(virConnectUnregisterCloseCallback)      \
    X(virDomainCreate)                        \
    X(virDomainCreateWithFlags)               \
    X(virDomainDefineXMLFlags)                \
    X(virDomainDestroy)                       \
    X(virDomainFree)                          \
    X(virDomainGetMetadata)                   \
    X(virDomainGetName)                       \
    X(virDomainGetState)                      \
    X(virDomainGetUUIDString)                 \
    X(virDomainGetXMLDesc)                    \
    X(virDomainLookupByUUIDString)            \
    X(virDomainOpenGraphicsFD)                \
    X(virDomainReboot)                        \
    X(virDomainReset)                         \
    X(virDomainResume)                        \
    X(virDomainScreenshot)                    \
    X(virDomainShutdownFlags)                 \
    X(virDomainSuspend)                       \
    X(virDomainUndefineFlags)                 \
    X(virEventAddTimeout)                     \
    X(virEventRegisterDefaultImpl)            \
    X(virEventRemoveTimeout)                  \
    X(virEventRunDefaultImpl)                 \
    X(virGetLastError)                        \
    X(virInitialize)                          \
    X(virNetworkFree)                         \
    X(virNetworkIsActive)                     \
    X(virNetworkLookupByName)                 \
    X(virNodeGetInfo)                         \
    X(virResetLastError)                      \
    X(virSetErrorFunc)                        \
    X(virStoragePoolFree)                     \
    X(virStoragePoolGetInfo)                  \
    X(virStoragePoolGetName)                  \
    X(virStoragePoolIsActive)                 \
    X(virStoragePoolListAllVolumes)           \
    X(virStoragePoolLookupByName)             \
    X(virStoragePoolLookupByVolume)           \
    X(virStoragePoolRefresh)                  \
    X(virStorageVolCreateXML)                 \
    X(virStorageVolCreateXMLFrom)             \
    X(virStorageVolDelete)                    \
    X(virStorageVolFree)                      \
    X(virStorageVolGetInfo)                   \
    X(virStorageVolGetName)                   \
    X(virStorageVolGetPath)                   \
    X(virStorageVolLookupByName)              \
    X(virStorageVolLookupByPath)              \
    X(virStorageVolResize)                    \
    X(virStorageVolUpload)                    \
    X(virStreamAbort)                         \
    X(virStreamFinish)                        \
    X(virStreamFree)                          \
    X(virStreamNew)                           \
    X(virStreamRecv)                          \
    X(virStreamSend)

namespace calvora {

// The libvirt functions Calvora calls, each with the type libvirt's header declares.
struct LibvirtApi {
#define CALVORA_LIBVIRT_MEMBER(name) decltype(&::name) name = nullptr;
    CALVORA_LIBVIRT_FUNCTIONS(CALVORA_LIBVIRT_MEMBER)
#undef CALVORA_LIBVIRT_MEMBER
};

// The table, loaded on the first call; throws LibvirtError when libvirt cannot be loaded (then and on
// every later call).
const LibvirtApi &libvirtApi();

// Whether libvirt has been loaded into this process; never loads it.
bool isLibvirtLoaded();

namespace detail {
// Calls `visit(entry, "name")` for every entry of a LibvirtApi table, const or not (written here,
// before the names become macros).
template <typename Table, typename Visit>
void forEachLibvirtFunction(Table &api, Visit visit)
{
#define CALVORA_LIBVIRT_VISIT(name) visit(api.name, #name);
    CALVORA_LIBVIRT_FUNCTIONS(CALVORA_LIBVIRT_VISIT)
#undef CALVORA_LIBVIRT_VISIT
}

// What loading the table from `library` gave: on failure a sentence for the user and the cause for
// the log, and an empty table.
struct LibvirtApiLoad {
    LibvirtApi api;
    QString failure;
    QString cause;
};
// Opens `library` and resolves every entry; libvirtApi() does this once for libvirt.so.0.
LibvirtApiLoad loadLibvirtApi(const char *library);

template <auto Entry>
struct LibvirtForward;

// A plain function with the signature of a table entry that calls through the table.
template <typename R, typename... Arguments, R (*LibvirtApi::*Entry)(Arguments...)>
struct LibvirtForward<Entry> {
    static R call(Arguments... arguments) { return (libvirtApi().*Entry)(arguments...); }
};
} // namespace detail

} // namespace calvora

// The name of a libvirt function as a pointer to its forwarding function.
#define CALVORA_LIBVIRT(name) (&::calvora::detail::LibvirtForward<&::calvora::LibvirtApi::name>::call)

#define virConnectClose CALVORA_LIBVIRT(virConnectClose)
#define virConnectDomainEventDeregisterAny CALVORA_LIBVIRT(virConnectDomainEventDeregisterAny)
#define virConnectDomainEventRegisterAny CALVORA_LIBVIRT(virConnectDomainEventRegisterAny)
#define virConnectGetDomainCapabilities CALVORA_LIBVIRT(virConnectGetDomainCapabilities)
#define virConnectListAllDomains CALVORA_LIBVIRT(virConnectListAllDomains)
#define virConnectListAllStoragePools CALVORA_LIBVIRT(virConnectListAllStoragePools)
#define virConnectOpenAuth CALVORA_LIBVIRT(virConnectOpenAuth)
#define virConnectRegisterCloseCallback CALVORA_LIBVIRT(virConnectRegisterCloseCallback)
#define virConnectSetKeepAlive CALVORA_LIBVIRT(virConnectSetKeepAlive)
#define virConnectUnregisterCloseCallback CALVORA_LIBVIRT(virConnectUnregisterCloseCallback)
#define virDomainCreate CALVORA_LIBVIRT(virDomainCreate)
#define virDomainCreateWithFlags CALVORA_LIBVIRT(virDomainCreateWithFlags)
#define virDomainDefineXMLFlags CALVORA_LIBVIRT(virDomainDefineXMLFlags)
#define virDomainDestroy CALVORA_LIBVIRT(virDomainDestroy)
#define virDomainFree CALVORA_LIBVIRT(virDomainFree)
#define virDomainGetMetadata CALVORA_LIBVIRT(virDomainGetMetadata)
#define virDomainGetName CALVORA_LIBVIRT(virDomainGetName)
#define virDomainGetState CALVORA_LIBVIRT(virDomainGetState)
#define virDomainGetUUIDString CALVORA_LIBVIRT(virDomainGetUUIDString)
#define virDomainGetXMLDesc CALVORA_LIBVIRT(virDomainGetXMLDesc)
#define virDomainLookupByUUIDString CALVORA_LIBVIRT(virDomainLookupByUUIDString)
#define virDomainOpenGraphicsFD CALVORA_LIBVIRT(virDomainOpenGraphicsFD)
#define virDomainReboot CALVORA_LIBVIRT(virDomainReboot)
#define virDomainReset CALVORA_LIBVIRT(virDomainReset)
#define virDomainResume CALVORA_LIBVIRT(virDomainResume)
#define virDomainScreenshot CALVORA_LIBVIRT(virDomainScreenshot)
#define virDomainShutdownFlags CALVORA_LIBVIRT(virDomainShutdownFlags)
#define virDomainSuspend CALVORA_LIBVIRT(virDomainSuspend)
#define virDomainUndefineFlags CALVORA_LIBVIRT(virDomainUndefineFlags)
#define virEventAddTimeout CALVORA_LIBVIRT(virEventAddTimeout)
#define virEventRegisterDefaultImpl CALVORA_LIBVIRT(virEventRegisterDefaultImpl)
#define virEventRemoveTimeout CALVORA_LIBVIRT(virEventRemoveTimeout)
#define virEventRunDefaultImpl CALVORA_LIBVIRT(virEventRunDefaultImpl)
#define virGetLastError CALVORA_LIBVIRT(virGetLastError)
#define virInitialize CALVORA_LIBVIRT(virInitialize)
#define virNetworkFree CALVORA_LIBVIRT(virNetworkFree)
#define virNetworkIsActive CALVORA_LIBVIRT(virNetworkIsActive)
#define virNetworkLookupByName CALVORA_LIBVIRT(virNetworkLookupByName)
#define virNodeGetInfo CALVORA_LIBVIRT(virNodeGetInfo)
#define virResetLastError CALVORA_LIBVIRT(virResetLastError)
#define virSetErrorFunc CALVORA_LIBVIRT(virSetErrorFunc)
#define virStoragePoolFree CALVORA_LIBVIRT(virStoragePoolFree)
#define virStoragePoolGetInfo CALVORA_LIBVIRT(virStoragePoolGetInfo)
#define virStoragePoolGetName CALVORA_LIBVIRT(virStoragePoolGetName)
#define virStoragePoolIsActive CALVORA_LIBVIRT(virStoragePoolIsActive)
#define virStoragePoolListAllVolumes CALVORA_LIBVIRT(virStoragePoolListAllVolumes)
#define virStoragePoolLookupByName CALVORA_LIBVIRT(virStoragePoolLookupByName)
#define virStoragePoolLookupByVolume CALVORA_LIBVIRT(virStoragePoolLookupByVolume)
#define virStoragePoolRefresh CALVORA_LIBVIRT(virStoragePoolRefresh)
#define virStorageVolCreateXML CALVORA_LIBVIRT(virStorageVolCreateXML)
#define virStorageVolCreateXMLFrom CALVORA_LIBVIRT(virStorageVolCreateXMLFrom)
#define virStorageVolDelete CALVORA_LIBVIRT(virStorageVolDelete)
#define virStorageVolFree CALVORA_LIBVIRT(virStorageVolFree)
#define virStorageVolGetInfo CALVORA_LIBVIRT(virStorageVolGetInfo)
#define virStorageVolGetName CALVORA_LIBVIRT(virStorageVolGetName)
#define virStorageVolGetPath CALVORA_LIBVIRT(virStorageVolGetPath)
#define virStorageVolLookupByName CALVORA_LIBVIRT(virStorageVolLookupByName)
#define virStorageVolLookupByPath CALVORA_LIBVIRT(virStorageVolLookupByPath)
#define virStorageVolResize CALVORA_LIBVIRT(virStorageVolResize)
#define virStorageVolUpload CALVORA_LIBVIRT(virStorageVolUpload)
#define virStreamAbort CALVORA_LIBVIRT(virStreamAbort)
#define virStreamFinish CALVORA_LIBVIRT(virStreamFinish)
#define virStreamFree CALVORA_LIBVIRT(virStreamFree)
#define virStreamNew CALVORA_LIBVIRT(virStreamNew)
#define virStreamRecv CALVORA_LIBVIRT(virStreamRecv)
#define virStreamSend CALVORA_LIBVIRT(virStreamSend)
