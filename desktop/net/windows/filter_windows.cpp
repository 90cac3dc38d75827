// The Windows Filtering Platform through fwpuclnt: a dynamic session, its
// transactions, sublayers and filters. The layer and condition identifiers
// are the documented values of fwpmu.h, which the cross compiler's headers
// lack.
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/windows/text.h"
#include "common/windows/win_error.h"
#include "net/windows/host_windows.h"

namespace orlinq::net {
namespace {

constexpr GUID kLayerConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerRecvAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerRecvAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kConditionRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr UINT32 kFilterFlagClearActionRight = 0x00000008;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
constexpr UINT32 kSessionFlagDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC

GUID layerGuid(FilterLayer l) {
  switch (l) {
    case FilterLayer::connectV4: return kLayerConnectV4;
    case FilterLayer::connectV6: return kLayerConnectV6;
    case FilterLayer::recvAcceptV4: return kLayerRecvAcceptV4;
    case FilterLayer::recvAcceptV6: return kLayerRecvAcceptV6;
  }
  return kLayerConnectV4;
}

GUID nativeGuid(const Guid& g) {
  GUID out;
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (int i = 0; i < 8; ++i) out.Data4[i] = g.data4[std::size_t(i)];
  return out;
}

struct AppIdFree {
  void operator()(FWP_BYTE_BLOB* b) const { FwpmFreeMemory0(reinterpret_cast<void**>(&b)); }
};

class WindowsFilterSession final : public FilterSession {
 public:
  explicit WindowsFilterSession(HANDLE engine) : engine_(engine) {}
  // Closing a dynamic session deletes everything added through it and
  // abandons an open transaction.
  ~WindowsFilterSession() override { FwpmEngineClose0(engine_); }

  Status begin() override {
    if (DWORD e = FwpmTransactionBegin0(engine_, 0); e != ERROR_SUCCESS) return winError(e);
    return {};
  }
  Status commit() override {
    if (DWORD e = FwpmTransactionCommit0(engine_); e != ERROR_SUCCESS) return winError(e);
    return {};
  }
  Status addSublayer(const Guid& key, const std::string& name, std::uint16_t weight) override {
    std::wstring wname = widen(name);
    FWPM_SUBLAYER0 layer{};
    layer.subLayerKey = nativeGuid(key);
    layer.displayData.name = wname.data();
    layer.weight = weight;
    if (DWORD e = FwpmSubLayerAdd0(engine_, &layer, nullptr); e != ERROR_SUCCESS) return winError(e);
    return {};
  }
  Status addFilter(const Guid& sublayer, const FilterRule& rule) override {
    std::wstring wname = widen(rule.name);
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    FWPM_FILTER_CONDITION0 c{};
    if (rule.remotePort) {
      c.fieldKey = kConditionRemotePort;
      c.matchType = FWP_MATCH_EQUAL;
      c.conditionValue.type = FWP_UINT16;
      c.conditionValue.uint16 = *rule.remotePort;
      conditions.push_back(c);
    }
    FWP_V4_ADDR_AND_MASK v4{};
    FWP_V6_ADDR_AND_MASK v6{};
    if (rule.remoteAddress) {
      const IPPrefix& p = *rule.remoteAddress;
      c = {};
      c.fieldKey = kConditionRemoteAddress;
      c.matchType = FWP_MATCH_EQUAL;
      if (p.addr.is4()) {
        const std::uint8_t* b = p.addr.bytes();
        v4.addr = UINT32(b[0]) << 24 | UINT32(b[1]) << 16 | UINT32(b[2]) << 8 | b[3];  // host order
        v4.mask = p.bits == 0 ? 0 : ~UINT32(0) << (32 - p.bits);
        c.conditionValue.type = FWP_V4_ADDR_MASK;
        c.conditionValue.v4AddrMask = &v4;
      } else {
        std::copy_n(p.addr.bytes(), 16, v6.addr);
        v6.prefixLength = UINT8(p.bits);
        c.conditionValue.type = FWP_V6_ADDR_MASK;
        c.conditionValue.v6AddrMask = &v6;
      }
      conditions.push_back(c);
    }
    UINT64 luid = 0;
    if (rule.localInterface) {
      luid = rule.localInterface->value;
      c = {};
      c.fieldKey = kConditionLocalInterface;
      c.matchType = FWP_MATCH_EQUAL;
      c.conditionValue.type = FWP_UINT64;
      c.conditionValue.uint64 = &luid;
      conditions.push_back(c);
    }
    if (rule.loopback) {
      c = {};
      c.fieldKey = kConditionFlags;
      c.matchType = FWP_MATCH_FLAGS_ALL_SET;
      c.conditionValue.type = FWP_UINT32;
      c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
      conditions.push_back(c);
    }
    std::unique_ptr<FWP_BYTE_BLOB, AppIdFree> appId;
    if (rule.program) {
      FWP_BYTE_BLOB* blob = nullptr;
      if (DWORD e = FwpmGetAppIdFromFileName0(widen(*rule.program).c_str(), &blob); e != ERROR_SUCCESS)
        return winError(e).wrap("FwpmGetAppIdFromFileName0");
      appId.reset(blob);
      c = {};
      c.fieldKey = kConditionAppId;
      c.matchType = FWP_MATCH_EQUAL;
      c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
      c.conditionValue.byteBlob = blob;
      conditions.push_back(c);
    }
    FWPM_FILTER0 filter{};
    filter.displayData.name = wname.data();
    filter.layerKey = layerGuid(rule.layer);
    filter.subLayerKey = nativeGuid(sublayer);
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = rule.weight;
    filter.numFilterConditions = UINT32(conditions.size());
    filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
    filter.action.type = rule.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    if (rule.hard) filter.flags |= kFilterFlagClearActionRight;
    UINT64 id = 0;
    if (DWORD e = FwpmFilterAdd0(engine_, &filter, nullptr, &id); e != ERROR_SUCCESS) return winError(e);
    return {};
  }

 private:
  HANDLE engine_;
};

}  // namespace

Result<std::unique_ptr<FilterSession>> WindowsHost::openFilterSession() {
  FWPM_SESSION0 session{};
  session.flags = kSessionFlagDynamic;
  HANDLE engine = nullptr;
  if (DWORD e = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &session, &engine); e != ERROR_SUCCESS)
    return winError(e).wrap("FwpmEngineOpen0");
  return std::unique_ptr<FilterSession>(new WindowsFilterSession(engine));
}

}  // namespace orlinq::net
