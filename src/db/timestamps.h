// Stored timestamps: UTC without a zone designator.
#pragma once

#include <string>
#include <string_view>

namespace fitloom::db {

// Current UTC time in the stored form "YYYY-MM-DD HH:MM:SS.ffffff".
std::string utc_now();

// Stored timestamp text to its JSON form: "T" between date and time, the
// fraction only when it is not zero. Empty text gives "".
std::string iso_timestamp(const std::string& stored);

// The same without a copy, for writers of many records: the text lives in
// this object, or is `stored`'s own when it has another shape.
class IsoTimestamp {
  public:
    explicit IsoTimestamp(std::string_view stored);
    IsoTimestamp(const IsoTimestamp&) = delete;
    IsoTimestamp& operator=(const IsoTimestamp&) = delete;

    std::string_view view() const { return view_; }

  private:
    char text_[26]{};  // "YYYY-MM-DDTHH:MM:SS.ffffff"
    std::string_view view_;
};

}  // namespace fitloom::db
