// What the parser delivers for messages no builder of ours writes: other
// operation kinds, out-of-range values, absent tables, oversized vectors. The
// messages are written here with the generated builders, field by field.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "oxsp_test_support.h"
#include "service_protocol_generated.h"

namespace {

using fbb_t = flatbuffers::FlatBufferBuilder;
using body_fn = std::function<flatbuffers::Offset<void>(fbb_t&)>;

// One framed message: id, kind and a body made by the given function (none
// when it is empty).
std::vector<uint8_t> message_frame(uint32_t id, uint8_t kind, const body_fn& body = nullptr) {
    // Each frame gets a fresh builder, so the bytes handed to frame_of hold exactly one finished
    // message and nothing left over from an earlier row.
    fbb_t fbb;
    // The body has to be built before the message table, because a flatbuffer table can only refer
    // to objects that are already finished. A default Offset is null, and the generated builder
    // leaves a null offset out, so a frame without a body has no op field at all.
    const flatbuffers::Offset<void> op = body ? body(fbb) : flatbuffers::Offset<void>();
    // The kind is cast to the generated enum without a range check. This is what lets rows write
    // kinds beyond the union, such as 64 and 255, which no generated builder would write.
    fbb.Finish(flatbuf::Createmessage(fbb, id, static_cast<flatbuf::operation>(kind), op));
    // The builder's buffer lives only as long as fbb, so the finished bytes are copied into a
    // vector before frame_of prepends its 12-byte header.
    return frame_of(std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()));
}

// A table with one uint32 in field 0: the shape of every status-only table.
flatbuffers::Offset<void> one_field(fbb_t& fbb, uint32_t value) {
    // A table with exactly one scalar, built by hand so that any operation kind can take it as its
    // body.
    const auto start = fbb.StartTable();
    // Vtable offset 4 is field 0, because the first two vtable slots hold the vtable and table
    // sizes. With a default of 0 the builder skips the element when value is 0, so one_field(f, 0)
    // writes an absent field rather than a zero.
    fbb.AddElement<uint32_t>(4, value, 0);
    // EndTable returns a bare offset, which is wrapped as Offset<void> so that it can stand as a
    // union value.
    return flatbuffers::Offset<void>(fbb.EndTable(start));
}

class OxspParserConversions : public oxsp_fixture {
protected:
    // Parses one frame and expects exactly one delivered message.
    const captured_message& parse_one(const std::vector<uint8_t>& frame) {
        // Clearing first means the returned reference always points at this frame's message. It
        // also means a reference from an earlier parse_one is dead once this runs, so each test
        // uses a result before parsing again.
        sink.messages.clear();
        EXPECT_EQ(parse(frame), OXSP_ERROR_NO_ERROR);
        EXPECT_EQ(sink.messages.size(), 1u);
        // When nothing was delivered, a zeroed static is returned instead of indexing an empty
        // vector. The EXPECTs above report the failure and the test goes on.
        static captured_message none{};
        return sink.messages.empty() ? none : sink.messages[0];
    }
};

// Each row frames one operation kind and checks which message type the parser reports for it.
TEST_F(OxspParserConversions, KindsMapToDeliveredTypes) {
    struct row {
        uint8_t kind;
        oxsp_message_type_t type;
    };
    const row rows[] = {
        {0, OXSP_MESSAGE_TYPE_NONE},
        {45, OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_START},
        {46, OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START},
        {47, OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_STOP},
        {48, OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP},
        {49, OXSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE},
        {50, OXSP_MESSAGE_TYPE_REQUEST_SEND_STATISTICS},
        {51, OXSP_MESSAGE_TYPE_RESPONSE_SEND_STATISTICS},
        {52, OXSP_MESSAGE_TYPE_NONE},
        {53, OXSP_MESSAGE_TYPE_NONE},
        {55, OXSP_MESSAGE_TYPE_NONE},
        {60, OXSP_MESSAGE_TYPE_NONE},
        {61, OXSP_MESSAGE_TYPE_NONE},
        {63, OXSP_MESSAGE_TYPE_COMMAND_RESPONSE},
        {64, OXSP_MESSAGE_TYPE_NONE},   // outside the union: passes verification unread
        {255, OXSP_MESSAGE_TYPE_NONE},
    };
    for (const row& r : rows) {
        // Wrapping the kind in int makes the trace print a number rather than a character.
        SCOPED_TRACE(int{r.kind});
        // An empty table as body; for kinds beyond the union it is never verified.
        const auto& m = parse_one(message_frame(1000 + r.kind, r.kind, [&](fbb_t& fbb) {
            // Kind 0 gets no body. Every other kind gets an empty table, so any failure comes from
            // the kind alone and not from the fields.
            return r.kind == 0 ? flatbuffers::Offset<void>() : flatbuffers::Offset<void>(fbb.EndTable(fbb.StartTable()));
        }));
        EXPECT_EQ(m.message.type, r.type);
        // The id is 1000 plus the kind, so a delivered id shows that this row's frame produced the
        // message.
        EXPECT_EQ(m.message.transaction_id, 1000u + r.kind);
    }
}

// Each row pairs a body with a reader for one delivered field and the value that field must come
// out as. Reading the status, "status 7" keeps 7, while "status 9" is delivered as 1 and an absent
// field reads as 0.
TEST_F(OxspParserConversions, ValuesOutsideTheirRangeAreReduced) {
    struct row {
        const char* name;
        uint8_t kind;
        body_fn body;
        std::function<uint32_t(const oxsp_message_t&)> read;
        uint32_t expected;
    };
    auto status = [](const oxsp_message_t& m) { return m.payload.status.status; };
    auto property_set = [](const oxsp_message_t& m) { return m.payload.property_set_response.property; };
    auto property_get = [](const oxsp_message_t& m) { return m.payload.property_get_request.property; };
    auto command_stream = [](const oxsp_message_t& m) { return m.payload.command_request.stream; };
    // This builds a CommandRequest whose inner table carries an optional stream field. with_stream
    // false leaves the field absent, which is how an absent stream (read as 1) is told apart from
    // a written 0.
    auto command_request = [](uint8_t tag, bool with_stream, uint32_t stream) {
        return [=](fbb_t& fbb) {
            const auto start = fbb.StartTable();
            if (with_stream) fbb.AddElement<uint32_t>(4, stream);  // written even when 0
            const auto command = flatbuffers::Offset<void>(fbb.EndTable(start));
            // .Union() turns the typed offset into the Offset<void> that message_frame passes as
            // op.
            return flatbuf::CreateCommandRequest(fbb, static_cast<flatbuf::CommandRequestUnion>(tag), command).Union();
        };
    };
    const row rows[] = {
        {"status 7", 5, [](fbb_t& f) { return one_field(f, 7); }, status, 7},
        {"status 9", 5, [](fbb_t& f) { return one_field(f, 9); }, status, 1},
        {"status absent", 5, [](fbb_t& f) { return flatbuffers::Offset<void>(f.EndTable(f.StartTable())); }, status, 0},
        {"kind 25 carries no status", 25, [](fbb_t& f) { return one_field(f, 4); }, status, 0},
        {"launch tool 9", 18, [](fbb_t& f) { return one_field(f, 9); },
         [](const oxsp_message_t& m) { return m.payload.request_launch_config_tool.tool; }, 3},
        {"launch tool 7", 18, [](fbb_t& f) { return one_field(f, 7); },
         [](const oxsp_message_t& m) { return m.payload.request_launch_config_tool.tool; }, 7},
        {"device-list change kind 5", 37,
         [](fbb_t& f) { return flatbuf::Createsubscription_device_list_change(f, 0, 0, 0, 5, 12).Union(); },
         [](const oxsp_message_t& m) { return m.payload.subscription_device_list_change.change; }, 2},
        {"readiness 12", 37,
         [](fbb_t& f) { return flatbuf::Createsubscription_device_list_change(f, 0, 0, 0, 5, 12).Union(); },
         [](const oxsp_message_t& m) { return m.payload.subscription_device_list_change.readiness; }, 7},
        {"user presence 3", 44, [](fbb_t& f) { return flatbuf::Createsubscription_user_presence(f, 0, 0, 3).Union(); },
         [](const oxsp_message_t& m) { return m.payload.subscription_user_presence.presence; }, 0},
        {"gaze validity 2", 15, [](fbb_t& f) { return flatbuf::Createsubscription_gaze_point(f, 2).Union(); },
         [](const oxsp_message_t& m) { return m.payload.subscription_gaze_point.validity; }, 0},
        {"fw upgrade allowed", 38, [](fbb_t& f) { return flatbuf::Createrequest_set_fw_upgrade_allowed(f, true).Union(); },
         [](const oxsp_message_t& m) { return m.payload.request_set_fw_upgrade_allowed.allowed; }, 1},
        {"property set response 0", 57, [](fbb_t& f) { return flatbuf::CreatePropertySetResponse(f, 0, 0).Union(); },
         property_set, 1},
        {"property set response 1", 57, [](fbb_t& f) { return flatbuf::CreatePropertySetResponse(f, 0, 1).Union(); },
         property_set, 2},
        {"property set response 5", 57, [](fbb_t& f) { return flatbuf::CreatePropertySetResponse(f, 0, 5).Union(); },
         property_set, 0},
        {"property get request absent", 58, [](fbb_t& f) { return flatbuf::CreatePropertyGetRequest(f).Union(); },
         property_get, 1},
        {"property get request -1", 58,
         [](fbb_t& f) { return flatbuf::CreatePropertyGetRequest(f, 0xffffffff).Union(); }, property_get, 0},
        {"command stream 7", 62, command_request(3, true, 7), command_stream, 8},
        {"command stream 8", 62, command_request(3, true, 8), command_stream, 0},
        {"command stream absent", 62, command_request(4, false, 0), command_stream, 1},
        {"command stream -1", 62, command_request(4, true, 0xffffffff), command_stream, 0},
        {"command kind 1 is not read", 62, command_request(1, true, 3),
         [](const oxsp_message_t& m) { return m.payload.command_request.kind * 100 + m.payload.command_request.stream; },
         0},
        {"command response stream 0", 63,
         [](fbb_t& f) {
             const auto start = f.StartTable();
             // The two-argument AddElement writes the value even though it is 0, so the stream is
             // present with value 0.
             f.AddElement<uint32_t>(4, 0);
             const auto command = flatbuffers::Offset<void>(f.EndTable(start));
             // The response is written with status 12 and a stream-stop command.
             return flatbuf::CreateCommandResponse(f, 12, flatbuf::CommandResponseUnion_CommandStreamStopResponse, command)
                 .Union();
         },
         [](const oxsp_message_t& m) {
             const auto& r = m.payload.command_response;
             // Three fields are packed into one number for checking: status times 100, plus kind
             // times 10, plus stream. The expected 121 means status 1, kind 2 and stream 1, so the
             // written status 12 and the written stream 0 both come out changed.
             return r.status * 100 + r.command.kind * 10 + r.command.stream;
         },
         121},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row uses id 1, because these rows check only payload fields.
        const auto& m = parse_one(message_frame(1, r.kind, r.body));
        EXPECT_EQ(r.read(m.message), r.expected);
    }
}

// The positional arguments are the status, then fields 1 to 15 in order. Fields 3, 4, 5, 6, 14 and
// 15 are set true and fields 7 to 13 are false.
TEST_F(OxspParserConversions, InitializeResponseNeverDeliversFlags4To6And14) {
    const auto& m = parse_one(message_frame(1, 3, [](fbb_t& f) {
        return flatbuf::Createresponse_initialize(f, 0, false, false, true, true, true, true, false, false, false, false,
                                                  false, false, false, true, true)
            .Union();
    }));
    const oxsp_initialize_capabilities_t& c = m.message.payload.response_initialize.capabilities;
    // Fields 4 to 6 and 14 are written true but are expected to arrive as 0.
    EXPECT_EQ(c.flag_4 + c.flag_5 + c.flag_6 + c.flag_14, 0u);
    EXPECT_EQ(c.supports_notify_stream_status, 1u);  // field 3
    EXPECT_EQ(c.flag_15, 1u);
    // These two stay 0 because the fields they are read from are written false.
    EXPECT_EQ(c.supports_head_pose + c.supports_send_statistics, 0u);
}

TEST_F(OxspParserConversions, StreamKindsAndStreamsOutsideTheDecodedOnes) {
    const auto& streams = parse_one(message_frame(1, 26, [](fbb_t& f) {
        // Stream 15 is the one value here expected to change: the started list comes back as {0,
        // 1, 14, 0}.
        const std::vector<uint32_t> started = {0, 1, 14, 15};
        return flatbuf::Createrequest_notify_stream_status(f, f.CreateVector(started)).Union();
    }));
    EXPECT_EQ(streams.started, (std::vector<uint32_t>{0, 1, 14, 0}));
    // Only the started vector is written, so the absent stopped vector gives an empty list.
    EXPECT_TRUE(streams.stopped.empty());

    // A stream package carrying a headpose stream is not decoded. The expectations below show it
    // arriving as an invalid operation with status 0, while the transaction id 4 is still kept.
    const auto& head = parse_one(message_frame(4, 54, [](fbb_t& f) {
        const auto pose = flatbuf::CreateStreamHeadpose(f, flatbuf::CreateTypeTimestamp(f, 1, 2));
        return flatbuf::CreateStreamPackage(f, flatbuf::StreamUnion_StreamHeadpose, pose.Union()).Union();
    }));
    EXPECT_EQ(head.message.type, OXSP_MESSAGE_TYPE_INVALID_OPERATION);
    EXPECT_EQ(head.message.transaction_id, 4u);
    EXPECT_EQ(head.message.payload.status.status, 0u);
}

TEST_F(OxspParserConversions, ListsKeepOrderAndCutTexts) {
    const auto& empty = parse_one(message_frame(1, 17, [](fbb_t& f) {
        // An empty but present device vector must give a count of 0.
        return flatbuf::Createresponse_list_devices(f, 0, f.CreateVector(std::vector<flatbuffers::Offset<flatbuf::device_info>>{}))
            .Union();
    }));
    EXPECT_EQ(empty.message.payload.response_list_devices.count, 0u);

    // This URL is 300 bytes long. The expectation below shows it cut to 255.
    const std::string long_url(300, 'u');
    const auto& devices = parse_one(message_frame(1, 17, [&](fbb_t& f) {
        std::vector<flatbuffers::Offset<flatbuf::device_info>> list;
        // The trailing argument 3 is the device kind, which is checked below to come through
        // unchanged.
        list.push_back(flatbuf::Createdevice_info(f, f.CreateString(long_url), 0, 0, 0, 0, 0, 3));
        list.push_back(flatbuf::Createdevice_info(f, f.CreateString("second")));  // no display table at all
        return flatbuf::Createresponse_list_devices(f, 0, f.CreateVector(list)).Union();
    }));
    ASSERT_EQ(devices.devices.size(), 2u);
    EXPECT_EQ(std::string(devices.devices[0].url), std::string(255, 'u'));
    EXPECT_EQ(devices.devices[0].kind, 3u);
    EXPECT_STREQ(devices.devices[1].url, "second");
    // The second device has no display table, so its name reads as an empty string and its area as
    // zeros.
    EXPECT_STREQ(devices.devices[1].display.name, "");
    EXPECT_EQ(devices.devices[1].display.area.values[0], 0u);

    const auto& profiles = parse_one(message_frame(1, 21, [](fbb_t& f) {
        std::vector<flatbuffers::Offset<flatbuf::profile_entry>> list = {
            flatbuf::Createprofile_entry(f, f.CreateString("p"), 3, 4)};
        return flatbuf::Createresponse_list_profiles(f, 0, f.CreateVector(list)).Union();
    }));
    ASSERT_EQ(profiles.profiles.size(), 1u);
    // The same kind value 3 is kept in a list but reduced to 0 in the single profile of a
    // current-profile response, as the next call checks.
    EXPECT_EQ(profiles.profiles[0].kind, 3u);  // copied unchanged in a list
    EXPECT_EQ(profiles.profiles[0].value_2, 4u);

    const auto& current = parse_one(message_frame(1, 23, [](fbb_t& f) {
        // The name offset 0 is null, so the profile entry has no name.
        return flatbuf::Createresponse_get_current_profile(f, 0, flatbuf::Createprofile_entry(f, 0, 3, 2)).Union();
    }));
    EXPECT_EQ(current.profile.kind, 0u);  // reduced for the single profile
    EXPECT_EQ(current.profile.value_2, 2u);
}

TEST_F(OxspParserConversions, AbsentTablesAndTextsReadAsZeros) {
    // Each frame lacks a table the conversion would read; the address
    // sanitizer watches the parser not follow a missing one.
    struct row {
        const char* name;
        uint8_t kind;
        body_fn body;
    };
    const row rows[] = {
        {"list response without its vector", 17, nullptr},
        {"head-pose sample without a body", 8, [](fbb_t&) { return flatbuffers::Offset<void>(); }},
        {"profile of a current-profile response absent", 23,
         [](fbb_t& f) { return flatbuf::Createresponse_get_current_profile(f, 3).Union(); }},
        {"set request without its profile", 24, nullptr},
        {"wearable without tables", 54,
         [](fbb_t& f) {
             return flatbuf::CreateStreamPackage(f, flatbuf::StreamUnion_StreamWearable,
                                                 flatbuf::CreateStreamWearable(f).Union())
                 .Union();
         }},
        {"advanced gaze with empty eyes", 54,
         [](fbb_t& f) {
             const auto eye = flatbuf::CreateTypeAdvancedGazeEye(f);
             return flatbuf::CreateStreamPackage(f, flatbuf::StreamUnion_StreamAdvancedGaze,
                                                 flatbuf::CreateStreamAdvancedGaze(f, 0, 0, eye, eye).Union())
                 .Union();
         }},
        {"property value absent", 59,
         [](fbb_t& f) { return flatbuf::CreatePropertyGetResponse(f, 0, flatbuf::PropertyUnion_PropertyDisplayInfo).Union(); }},
        {"display area without corners", 56,
         [](fbb_t& f) {
             return flatbuf::CreatePropertySetRequest(f, flatbuf::PropertyUnion_PropertyDisplayArea,
                                                      flatbuf::CreatePropertyDisplayArea(f).Union())
                 .Union();
         }},
        {"command value absent", 62,
         [](fbb_t& f) { return flatbuf::CreateCommandRequest(f, flatbuf::CommandRequestUnion_CommandStreamStartRequest).Union(); }},
        {"device-list change without its text", 37, nullptr},
        {"statistics without texts", 50, nullptr},
        {"initialize request without its URL", 2, nullptr},
        {"display info without its name", 10, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Rows with a null body get an empty table, so the operation table exists while the table
        // or text named in the row is absent. The lambda converts to a body_fn for the ternary.
        const auto& m = parse_one(message_frame(1, r.kind, r.body ? r.body : [](fbb_t& f) {
            return flatbuffers::Offset<void>(f.EndTable(f.StartTable()));
        }));
        const auto& p = m.message.payload;
        // Each kind gets one expectation on a field that reads through the missing table. Kind 54
        // serves two rows, so its case reads from both the advanced-gaze and the wearable payload.
        switch (r.kind) {
        case 17: EXPECT_EQ(p.response_list_devices.count, 0u); break;
        case 8:
            // An absent table reads as one whose fields are all absent: the
            // validities keep their default of 1.
            EXPECT_EQ(p.subscription_headpose.position_validity, 1u);
            EXPECT_EQ(p.subscription_headpose.rotation_z_validity, 1u);
            EXPECT_EQ(p.subscription_headpose.position_x, 0.0f);
            break;
        // message_sink::handle dereferences the profile pointer. These cases therefore also need
        // the parser to supply a zeroed profile rather than a null pointer when the table is
        // absent.
        case 23:
            EXPECT_EQ(p.response_get_current_profile.status, 3u);
            EXPECT_STREQ(m.profile.name, "");
            break;
        case 24: EXPECT_EQ(m.profile.kind, 0u); break;
        case 54:
            EXPECT_EQ(p.stream_package.advanced_gaze.timestamp_1, 0u);
            EXPECT_EQ(p.stream_package.wearable.point_9.z, 0.0f);
            break;
        case 59:
            EXPECT_EQ(p.property_get_response.value.kind, OXSP_PROPERTY_DISPLAY_INFO);
            EXPECT_STREQ(p.property_get_response.value.value.display_info.name, "");
            break;
        case 56: EXPECT_EQ(p.property_set_request.value.display_area.corners[1].y, 0.0f); break;
        case 62:
            EXPECT_EQ(p.command_request.kind, OXSP_COMMAND_STREAM_START);
            // A start command with no value table reads its stream as 1, the same result as the
            // "command stream absent" row.
            EXPECT_EQ(p.command_request.stream, 1u);
            break;
        case 37: EXPECT_STREQ(p.subscription_device_list_change.device_url, ""); break;
        case 50: EXPECT_STREQ(p.request_send_statistics.text_2, ""); break;
        case 2:
        case 10: EXPECT_FALSE(m.has_text); break;  // string references stay NULL
        default: break;
        }
    }
}

TEST_F(OxspParserConversions, VectorsOverTheCapAreInvalidData) {
    auto streams = [](size_t n) {
        // Every element is 3. The vector goes in the stopped position, so at_cap is checked
        // through its stopped list.
        return message_frame(1, 26, [n](fbb_t& f) {
            return flatbuf::Createrequest_notify_stream_status(f, 0, f.CreateVector(std::vector<uint32_t>(n, 3))).Union();
        });
    };
    const auto& at_cap = parse_one(streams(OXSP_MAX_ARRAY_ELEMENTS));
    EXPECT_EQ(at_cap.stopped.size(), OXSP_MAX_ARRAY_ELEMENTS);

    sink.messages.clear();
    log.clear();
    // One element over the cap rejects the whole frame. Nothing is delivered and exactly one log
    // line is written.
    EXPECT_EQ(parse(streams(OXSP_MAX_ARRAY_ELEMENTS + 1)), OXSP_ERROR_INVALID_DATA);
    EXPECT_TRUE(sink.messages.empty());
    ASSERT_EQ(log.snapshot().size(), 1u);
    EXPECT_EQ(log.snapshot()[0].message, "OXSP_ERROR_INVALID_DATA (00000003)");

    // Device records: 4-byte slots that would become 860 bytes each.
    EXPECT_EQ(parse(message_frame(1, 17, [](fbb_t& f) {
                  // Every slot holds the offset of one shared empty device_info, so the frame
                  // stays small while the element count passes the cap.
                  std::vector<flatbuffers::Offset<flatbuf::device_info>> list(OXSP_MAX_ARRAY_ELEMENTS + 1,
                                                                             flatbuf::Createdevice_info(f));
                  return flatbuf::Createresponse_list_devices(f, 0, f.CreateVector(list)).Union();
              })),
              OXSP_ERROR_INVALID_DATA);
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(OxspParserConversions, FailedArrayAllocationDeliversNothingAndKeepsTheFrame) {
    const std::vector<uint8_t> frame = message_frame(6, 26, [](fbb_t& f) {
        // The frame carries two arrays, started {1, 2} and stopped {3}, so the conversion has to
        // allocate twice.
        return flatbuf::Createrequest_notify_stream_status(f, f.CreateVector(std::vector<uint32_t>{1, 2}),
                                                           f.CreateVector(std::vector<uint32_t>{3}))
            .Union();
    });
    // The second array fails: the first is released and nothing is delivered.
    allocator.fail_only = allocator.calls + 1;
    EXPECT_EQ(parse(frame), OXSP_ERROR_ALLOCATION_FAILED);
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_EQ(allocator.live(), 2);  // only the context's two buffers
    bool logged = false;
    // Other lines may be logged as well, so the whole log is searched for the allocation error.
    for (const auto& line : log.snapshot()) logged |= line.message == "OXSP_ERROR_ALLOCATION_FAILED (00000004)";
    EXPECT_TRUE(logged);
    // The frame is still held; the next chunk delivers it, then its own frame.
    EXPECT_EQ(parse(message_frame(7, 4)), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(sink.messages.size(), 2u);
    EXPECT_EQ(sink.messages[0].message.transaction_id, 6u);
    // The retried frame keeps both arrays in full: started {1, 2} and stopped {3}.
    EXPECT_EQ(sink.messages[0].started, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(sink.messages[0].stopped, (std::vector<uint32_t>{3}));
    EXPECT_EQ(sink.messages[1].message.transaction_id, 7u);
    EXPECT_EQ(allocator.live(), 2);  // arrays freed after the handler
}

}  // namespace
