// Stream rows built by hand as the parser would hand them over, and callbacks
// that keep a copy of the record they were given.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "tracker_internal.h"

// Collects columns in a vector and, in get, points one stream-row value at them in the parser's
// layout: the column count in the first 4 bytes, the column pointer at offset 8.
struct hand_row {
    std::vector<qtp_row_column_t> columns;
    qtp_value_t slot{};
    qtp_package_t package{};

    template <typename T>
    hand_row& put(uint32_t id, qtp_value_type_t type, T value, size_t at = 0) {
        qtp_row_column_t column{};
        column.column_id = id;
        column.value.type = type;
        std::memcpy(column.value.value + at, &value, sizeof value);
        columns.push_back(column);
        return *this;
    }
    // Two values in one slot, as blobs and lists carry them.
    template <typename A, typename B>
    hand_row& put2(uint32_t id, qtp_value_type_t type, A first, B second) {
        // The first value lands at offset 0 and the second at offset 8: blob puts the length at 0
        // and the data pointer at 8.
        put(id, type, first);
        std::memcpy(columns.back().value.value + 8, &second, sizeof second);
        return *this;
    }
    hand_row& u32(uint32_t id, uint32_t v) { return put(id, QTP_VALUE_U32, v); }
    hand_row& s32(uint32_t id, int32_t v) { return put(id, QTP_VALUE_S32, v); }
    hand_row& s64(uint32_t id, int64_t v) { return put(id, QTP_VALUE_S64, v); }
    hand_row& f16(uint32_t id, float v) { return put(id, QTP_VALUE_FIXED16X16, v); }
    hand_row& p2(uint32_t id, float x, float y) {
        return put(id, QTP_VALUE_POINT2D, std::array<float, 2>{x, y});
    }
    hand_row& p3(uint32_t id, float x, float y, float z) {
        return put(id, QTP_VALUE_POINT3D, std::array<float, 3>{x, y, z});
    }
    hand_row& blob(uint32_t id, uint64_t size, const void* data) {
        // Only the pointer is stored, not the bytes, so data must outlive every use of the
        // package.
        return put2(id, QTP_VALUE_BLOB, size, data);
    }

    // The package of the row; valid while this object lives unchanged.
    const qtp_package_t* get(uint32_t stream_type) {
        // slot and package are members, so each call rebuilds them in place; adding a column after
        // get can move the vector and leave the stored column pointer stale.
        slot = qtp_value_t{};
        slot.type = QTP_VALUE_STREAM_ROW;
        uint32_t count = static_cast<uint32_t>(columns.size());
        // An empty row carries count 0 and a null column pointer.
        const qtp_row_column_t* first = columns.empty() ? nullptr : columns.data();
        std::memcpy(slot.value, &count, sizeof count);
        std::memcpy(slot.value + 8, &first, sizeof first);
        package = qtp_package_t{};
        package.kind = QTP_PACKAGE_KIND_STREAM;
        package.stream_type = stream_type;
        package.value_count = 1;
        package.values = &slot;
        return &package;
    }
};

// What one callback was handed: a copy of the record and the pixel pointer.
struct captured_record {
    // Returned by every callback; 1 unless a test changes it.
    int accept = 1;
    int calls = 0;
    std::vector<unsigned char> bytes;
    const void* pixels = nullptr;

    template <typename Record>
    Record as() const {
        Record record{};
        // With nothing captured, or a record of another size, the zero-initialized record is
        // returned.
        if (bytes.size() == sizeof record) std::memcpy(&record, bytes.data(), sizeof record);
        return record;
    }

    template <typename Record>
    static int take(void* user, const Record* record) {
        auto* self = static_cast<captured_record*>(user);
        ++self->calls;
        auto* b = reinterpret_cast<const unsigned char*>(record);
        // Only the record's own bytes are kept, so pointers inside it are copied as they are, not
        // what they point to.
        self->bytes.assign(b, b + sizeof *record);
        return self->accept;
    }
    template <typename Record>
    static int take_image(void* user, const Record* record, const void* pixels) {
        // The pixel pointer is stored first; take then copies the record and returns accept.
        static_cast<captured_record*>(user)->pixels = pixels;
        return take(user, record);
    }

    // Every callback of the configuration records here.
    void install(tracker_config_t& config) {
        // user_data is this object, so it must outlive every callback the tracker makes with this
        // configuration.
        config.user_data = this;
        config.gaze_callback = take<tracker_gaze_data_t>;
        config.presence_callback = take<tracker_presence_data_t>;
        config.image_callback = take_image<tracker_image_t>;
        config.clean_ir_callback = take_image<tracker_clean_ir_t>;
        config.wearable_callback = take<tracker_wearable_data_t>;
        config.diagnostics_image_callback = take_image<tracker_diagnostics_image_t>;
        config.digital_syncport_callback = take<tracker_digital_syncport_data_t>;
        config.notification_callback = take<tracker_notification_t>;
        config.image_collection_callback = take_image<tracker_image_collection_t>;
        config.custom_callback = take<tracker_custom_data_t>;
    }
};
