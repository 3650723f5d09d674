// The runtime's logger: records keep their origin, long texts are chunked,
// loggers outlive reset().
#include <runtime/runtime.h>
#include <runtime/clog.hpp>
#include <runtime/runtime_sim.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rt = qor::runtime;
using qor::logging::level;

namespace {

// The tests write through the logger "ostra_hal". It has to exist first, because a message for an
// unknown logger leaves no record.
class runtime_log : public ::testing::Test {
protected:
    void SetUp() override {
        rt::reset();
        // A failed ASSERT in SetUp keeps the test body from running, so the tests need not check
        // for the logger again.
        ASSERT_NE(clogmod_get_or_alloc("ostra_hal"), nullptr);
    }
    void TearDown() override { rt::set_log_echo(nullptr); }
};

// The level is a template argument because log_line takes it that way. The log object lives only
// inside this function, so it is gone when the caller looks at the records.
template <level L>
void stream_line(int line, int value) {
    qor::logging::log_line<L> log("ostra_hal", "src/x.cpp", "do_thing", line);
    log.stream() << "value " << value;
}

// Text and number are streamed separately but must arrive as one record, such as "value 1", with
// the file, function and line given to log_line.
TEST_F(runtime_log, stream_lines_become_one_record_with_their_origin) {
    rt::advance(1234);
    stream_line<level::error>(10, 1);
    stream_line<level::warning>(20, 2);
    stream_line<level::info>(30, 3);

    struct row {
        clog_level level;
        int line;
        char const* text;
    };
    std::vector<row> const expected = {{CLOG_LEVEL_ERROR, 10, "value 1"},
                                       {CLOG_LEVEL_WARNING, 20, "value 2"},
                                       {CLOG_LEVEL_INFO, 30, "value 3"}};
    auto const& records = rt::logs();
    // Must be an ASSERT: the loop below indexes the records by the expected count.
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(rt::level_name(expected[i].level));
        EXPECT_EQ(records[i].level, expected[i].level);
        EXPECT_EQ(records[i].logger, "ostra_hal");
        EXPECT_EQ(records[i].file, "src/x.cpp");
        EXPECT_EQ(records[i].function, "do_thing");
        EXPECT_EQ(records[i].line, expected[i].line);
        EXPECT_EQ(records[i].text, expected[i].text);
        EXPECT_EQ(records[i].time_ms, 1234u);
    }
    EXPECT_TRUE(rt::logged(CLOG_LEVEL_WARNING, "value 2"));
    // The same text at another level is no match; level and text have to fit the same record.
    EXPECT_FALSE(rt::logged(CLOG_LEVEL_ERROR, "value 2"));
}

TEST_F(runtime_log, printf_formatting_and_unknown_loggers) {
    clogmod__info(clogmod_get_clogger("ostra_hal"), "f.c", "fn", 7, "%s=%d%%", "load", 42);
    ASSERT_EQ(rt::logs().size(), 1u);
    EXPECT_EQ(rt::logs()[0].text, "load=42%");

    // Neither an unknown name nor a null logger may crash or leave a record. The lookup further
    // down shows that writing to "nobody" did not create that logger either.
    qor::logging::ClogAdapter<level::error>("nobody", "f.c", "fn", 1).write("lost");
    clogmod__err(nullptr, "f.c", "fn", 1, "lost");
    EXPECT_EQ(rt::logs().size(), 1u);
    EXPECT_EQ(clogmod_get_clogger("nobody"), nullptr);
}

// The text is 2 x chunk + 100 characters long. That makes two full records and a third with the
// last 100 characters, provided a chunk holds at least 100.
TEST_F(runtime_log, long_texts_are_split_into_ordered_chunks) {
    size_t const chunk = get_default_clogger_chunking();
    ASSERT_GE(chunk, 16u);
    std::string text;
    // Running through the alphabet makes lost, doubled or swapped pieces visible when the records
    // are joined again.
    for (size_t i = 0; text.size() < 2 * chunk + 100; ++i) text += static_cast<char>('a' + i % 26);
    clogmod__warn(clogmod_get_clogger("ostra_hal"), "f.c", "fn", 3, "%s", text.c_str());

    auto const& records = rt::logs();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text.size(), chunk);
    EXPECT_EQ(records[1].text.size(), chunk);
    EXPECT_EQ(records[0].text + records[1].text + records[2].text, text);
    for (auto const& record : records) EXPECT_EQ(record.line, 3);
}

// The x's fill all but one byte of the first chunk, so a plain cut would put \xc3 in one record
// and \xa9 in the next. Instead the first record ends one byte early and the character moves over
// whole.
TEST_F(runtime_log, chunks_do_not_split_a_character) {
    size_t const chunk = get_default_clogger_chunking();
    std::string text(chunk - 1, 'x');
    text += "\xc3\xa9 tail";  // a two-byte character across the chunk boundary
    clogmod__info(clogmod_get_clogger("ostra_hal"), "f.c", "fn", 1, "%s", text.c_str());

    auto const& records = rt::logs();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, std::string(chunk - 1, 'x'));
    EXPECT_EQ(records[1].text, "\xc3\xa9 tail");
}

TEST_F(runtime_log, loggers_survive_reset_and_records_do_not) {
    clogmod__info(clogmod_get_clogger("ostra_hal"), "f.c", "fn", 1, "before");
    rt::reset();
    EXPECT_TRUE(rt::logs().empty());
    clogger* logger = clogmod_get_clogger("ostra_hal");
    ASSERT_NE(logger, nullptr);
    EXPECT_STREQ(clogger_get_name(logger), "ostra_hal");
    // Asking twice for the same name returns the same logger, not a second one.
    EXPECT_EQ(clogmod_get_or_alloc("ostra_hal"), clogmod_get_or_alloc("ostra_hal"));
}

// The echo is called for each record in the order of writing, and the level is already set when it
// runs.
TEST_F(runtime_log, echo_sees_each_record_as_written) {
    std::vector<std::string> echoed;
    rt::set_log_echo([&](rt::log_record const& record) {
        echoed.push_back(std::string(rt::level_name(record.level)) + ":" + record.text);
    });
    stream_line<level::error>(1, 5);
    stream_line<level::info>(2, 6);
    EXPECT_EQ(echoed, (std::vector<std::string>{"error:value 5", "info:value 6"}));
}

}  // namespace
