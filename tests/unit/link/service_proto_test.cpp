// The wire contract as compiled: message and field layout, the service's
// methods, and what the encoding leaves off the wire.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/service.grpc.pb.h"
#include "api/service.pb.h"

namespace monitor::link {
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::FileDescriptor;

// One expected field. The last two members have defaults, so a row for a single scalar field gives
// just number, name and type.
struct FieldLayout {
  int number;
  const char* name;
  FieldDescriptor::Type type;
  const char* message_type = nullptr;  // for message fields
  bool repeated = false;
};

// The fields stand in declaration order, because the test compares them with the descriptor by
// index.
struct MessageLayout {
  const char* name;
  std::vector<FieldLayout> fields;
};

constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kUint32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kUint64 = FieldDescriptor::TYPE_UINT64;
constexpr auto kDouble = FieldDescriptor::TYPE_DOUBLE;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;

// The expected contents of the proto file, with messages in the order they are declared. The table
// is built on first use and deliberately never deleted, so nothing is destroyed at exit. A change
// to the proto file has to be made here too, at the same position.
const std::vector<MessageLayout>& Contract() {
  static const auto* contract = new std::vector<MessageLayout>{
      {"AlarmInfoItemMonitor",
       {{1, "businessNo", kString},
        {2, "businessName", kString},
        {3, "uri", kString}}},
      {"AlarmInfoMonitor",
       {{1, "sysNo", kString},
        {2, "status", kInt32},
        {3, "alarmInfo", kString},
        {4, "type", kString},
        {5, "alarmList", kMessage, "service.AlarmInfoItemMonitor", true}}},
      {"SystemInfoMonitor",
       {{1, "sysNo", kString},
        {2, "platform", kString},
        {3, "platformFamily", kString},
        {4, "platformVersion", kString},
        {5, "os", kString},
        {6, "hostname", kString},
        {7, "kernelVersion", kString},
        {8, "cpuPhysicalCnt", kInt32},
        {9, "cpuLogicalCnt", kInt32},
        {10, "time", kString}}},
      {"MonitorCurrentDiskInfo",
       {{1, "mountpoint", kString},
        {2, "total", kUint64},
        {3, "used", kUint64},
        {4, "readCount", kDouble},
        {5, "writeCount", kDouble},
        {6, "readBytes", kDouble},
        {7, "writeBytes", kDouble},
        {8, "readTime", kUint64},
        {9, "writeTime", kUint64}}},
      {"MemoryCurrentMonitor",
       {{1, "sysNo", kString},
        {2, "virtualTotalMemory", kUint64},
        {3, "virtualFreeMemory", kUint64},
        {4, "virtualUsedMemory", kUint64},
        {5, "swapTotalMemory", kUint64},
        {6, "swapFreeMemory", kUint64},
        {7, "swapUsedMemory", kUint64},
        {8, "time", kString}}},
      {"BasisCurrentMonitor",
       {{1, "sysNo", kString},
        {2, "cpuTotalPercent", kDouble},
        {3, "connections", kUint32},
        {4, "loadAvg1", kDouble},
        {5, "loadAvg5", kDouble},
        {6, "loadAvg15", kDouble},
        {7, "time", kString}}},
      {"NetworkCurrentMonitor",
       {{1, "sysNo", kString},
        {2, "networkList", kMessage, "service.MonitorCurrentNetworkInfo", true},
        {3, "time", kString}}},
      {"MonitorCurrentNetworkInfo",
       {{1, "name", kString},
        {2, "netBytesRecv", kDouble},
        {3, "netBytesSent", kDouble},
        {4, "netPacketsRecv", kDouble},
        {5, "netPacketsSent", kDouble}}},
      {"DiskCurrentMonitor",
       {{1, "sysNo", kString},
        {2, "diskList", kMessage, "service.MonitorCurrentDiskInfo", true},
        {3, "time", kString}}},
      {"ResultResponse", {{1, "code", kInt32}, {2, "msg", kString}}},
  };
  return *contract;
}

// Any message of the file leads to its descriptor; going through a generated type also makes sure
// that the generated code is linked in.
const FileDescriptor* ServiceFile() {
  return service::ResultResponse::descriptor()->file();
}

TEST(ServiceProtoTest, DeclaresTheTenMessagesInOrderWithTheirFields) {
  const FileDescriptor* file = ServiceFile();
  EXPECT_EQ(file->name(), "api/service.proto");
  EXPECT_EQ(file->package(), "service");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  const std::vector<MessageLayout>& contract = Contract();
  // Stops the test on a mismatch, since the loop indexes the descriptor by the size of the table.
  // The field count below is guarded for the same reason.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(contract.size()));
  for (size_t m = 0; m < contract.size(); ++m) {
    const Descriptor* message = file->message_type(static_cast<int>(m));
    const MessageLayout& layout = contract[m];
    SCOPED_TRACE(layout.name);
    EXPECT_EQ(message->name(), layout.name);
    EXPECT_EQ(message->nested_type_count(), 0);
    // A proto3 field marked optional would show up here as well, because protoc wraps it in a
    // synthetic oneof.
    EXPECT_EQ(message->oneof_decl_count(), 0);
    ASSERT_EQ(message->field_count(), static_cast<int>(layout.fields.size()));
    for (size_t f = 0; f < layout.fields.size(); ++f) {
      const FieldDescriptor* field = message->field(static_cast<int>(f));
      const FieldLayout& want = layout.fields[f];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(field->number(), want.number);
      EXPECT_EQ(field->name(), want.name);
      // The default JSON name drops underscores and capitalises the letter after each. Equality
      // holds for names such as sysNo, while sys_no would give the JSON name sysNo and fail.
      EXPECT_EQ(field->json_name(), want.name);
      EXPECT_EQ(field->type(), want.type);
      EXPECT_EQ(field->is_repeated(), want.repeated);
      // Scalar fields must not track presence. One marked optional would be sent even when set to
      // zero, which changes the bytes on the wire. Single message fields have presence by nature
      // and are let through.
      EXPECT_FALSE(field->has_presence() && !field->is_repeated() &&
                   want.type != kMessage);
      // message_type() has a value only for message fields, so the rows without a type name skip
      // this check.
      if (want.message_type != nullptr) {
        EXPECT_EQ(field->message_type()->full_name(), want.message_type);
      }
    }
  }
}

TEST(ServiceProtoTest, DeclaresTheSixUnaryMethodsInOrder) {
  struct MethodLayout {
    const char* name;
    const char* request;
    const char* path;
  };
  const MethodLayout methods[] = {
      {"AddSystemInfoMonitor", "service.SystemInfoMonitor",
       "/service.MonitorService/AddSystemInfoMonitor"},
      {"AddAlarmInfoMonitor", "service.AlarmInfoMonitor",
       "/service.MonitorService/AddAlarmInfoMonitor"},
      {"AddBasisCurrentMonitor", "service.BasisCurrentMonitor",
       "/service.MonitorService/AddBasisCurrentMonitor"},
      {"AddMemoryCurrentMonitor", "service.MemoryCurrentMonitor",
       "/service.MonitorService/AddMemoryCurrentMonitor"},
      {"AddDiskCurrentMonitor", "service.DiskCurrentMonitor",
       "/service.MonitorService/AddDiskCurrentMonitor"},
      {"AddNetworkCurrentMonitor", "service.NetworkCurrentMonitor",
       "/service.MonitorService/AddNetworkCurrentMonitor"},
  };
  const FileDescriptor* file = ServiceFile();
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "service.MonitorService");
  // The loop reads six entries from both the table and the descriptor, so a different count has to
  // stop the test here.
  ASSERT_EQ(service->method_count(), 6);
  for (int i = 0; i < 6; ++i) {
    const auto* method = service->method(i);
    SCOPED_TRACE(methods[i].name);
    EXPECT_EQ(method->name(), methods[i].name);
    EXPECT_EQ(method->input_type()->full_name(), methods[i].request);
    EXPECT_EQ(method->output_type()->full_name(), "service.ResultResponse");
    // A method is unary when neither side streams.
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
    // gRPC calls a method by the path "/package.Service/Method". Building it from the descriptor,
    // as in "/" + "service.MonitorService" + "/" + "AddAlarmInfoMonitor", shows that renaming the
    // package, service or method would change what is sent.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(),
              methods[i].path);
  }
}

TEST(ServiceProtoTest, DefaultValuesStayOffTheWire) {
  service::AlarmInfoMonitor restore;
  // Zero is the default of an int32, so setting it leaves the same bytes as not setting it, and a
  // receiver cannot tell the two apart.
  restore.set_status(0);
  restore.set_type("statusCheck");
  // Only field 4 (tag 0x22), no status and no empty sysNo.
  EXPECT_EQ(restore.SerializeAsString(), std::string("\x22\x0bstatusCheck"));

  service::DiskCurrentMonitor disk;
  disk.set_sysno("S1");
  disk.set_time("T");
  // Field 1 has tag 0x0a and length 2, field 3 has tag 0x1a (3 * 8 + 2 = 26) and length 1. The
  // empty disk list, field 2, leaves no trace between them.
  EXPECT_EQ(disk.SerializeAsString(), std::string("\x0a\x02S1\x1a\x01T"));

  service::NetworkCurrentMonitor network;
  network.set_time("T");
  EXPECT_EQ(network.SerializeAsString(), std::string("\x1a\x01T"));

  // With nothing set, the whole message encodes to no bytes at all.
  EXPECT_EQ(service::MemoryCurrentMonitor().SerializeAsString(), "");
}

TEST(ServiceProtoTest, ListElementsAreOneRecordEachInOrder) {
  service::AlarmInfoMonitor alarm;
  alarm.add_alarmlist()->set_businessno("a");
  alarm.add_alarmlist()->set_businessno("b");
  // Each element has its own tag 0x2a (5 * 8 + 2 = 42) and length 3, which covers the inner tag
  // 0x0a, the length 1 and the letter. The literal is split before "a" and "b" because both are
  // hex digits: "\x01a" would be read as the single byte 0x1a.
  EXPECT_EQ(alarm.SerializeAsString(), std::string("\x2a\x03\x0a\x01"
                                                   "a"
                                                   "\x2a\x03\x0a\x01"
                                                   "b"));
}

// A server may add fields to its reply without breaking this client: the parser steps over field 9
// by its wire type and still finds msg behind it. The tag 0x48 is 9 * 8 + 0, a varint, so one
// value byte follows.
TEST(ServiceProtoTest, AReplyWithUndeclaredFieldsIsRead) {
  // code = 7, then field 9 (varint 1), then msg = "ok".
  const std::string wire("\x08\x07\x48\x01\x12\x02ok", 8);
  service::ResultResponse reply;
  // The fields are looked at only after a successful parse, since a failed one may leave the
  // message partly filled.
  ASSERT_TRUE(reply.ParseFromString(wire));
  EXPECT_EQ(reply.code(), 7);
  EXPECT_EQ(reply.msg(), "ok");
}

}  // namespace
}  // namespace monitor::link
