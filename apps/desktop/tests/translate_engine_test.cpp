// The local model engine against our fake server, started as the native server and as the
// Python route, on a free loopback port with short waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "quarn_core/translate.hpp"
#include "translate_fixtures.hpp"

namespace corvane_test {
namespace {

namespace tr = quarn_core::translate;
using Answers = std::vector<std::optional<std::string>>;

// ---------------------------------------------------------------------------------------
// Pure parts

TEST(TranslateEngineGate, VersionOutputs) {
    // Each case pairs raw version-tool output with whether the gate should accept it, so the
    // trimming and number rules are checked together.
    struct Case {
        const char* output;
        bool supported;
    };
    // The cases expect 13.3 or later and any 14 or above to pass. Surrounding spaces and a
    // trailing newline are trimmed, but a bare "13", a non-numeric minor part, a leading plus sign
    // and empty text are refused.
    const Case cases[] = {{"13.3\n", true}, {"13.3.1", true}, {"13.2.1", false}, {"14", true},
                          {"", false},      {"abc", false},     {"12.9", false},   {" 15.0 \n", true},
                          {"13", false},    {"13.x", false},    {"+14.0", false}};
    for (const auto& c : cases) EXPECT_EQ(te::os_version_supported(c.output), c.supported) << c.output;
    // When the version tool cannot be run at all, the gate answers supported. A readable but old
    // version such as 13.2 refuses.
    EXPECT_TRUE(te::os_supports_with([] { return std::nullopt; }));  // the tool cannot be run
    EXPECT_FALSE(te::os_supports_with([] { return std::optional<std::string>("13.2"); }));
    // Linux has no such tool.
    EXPECT_TRUE(te::os_supports_native_engine());
}

// The pid file sits in the parent of the models folder: "models" gives ".", and
// "/data/Corvane/models" gives "/data/Corvane". The native server is looked up under llama/x64
// beside the script.
TEST(TranslateEngineConfig, PathsAndInterpreter) {
    ModelFolders f;
    te::ModelConfig c;
    c.models_dir = "models";
    c.script = "translate_server.py";
    EXPECT_EQ(c.pid_file(), fs::path(".") / "translate_engine.pid");
    EXPECT_EQ(c.native_server_path(), fs::path(".") / "llama" / "x64" / "llama-server");
    c.models_dir = "/data/Corvane/models";
    c.script = "/app/res/translate_server.py";
    EXPECT_EQ(c.pid_file(), fs::path("/data/Corvane/translate_engine.pid"));
    EXPECT_EQ(c.model_path(), fs::path("/data/Corvane/models/HY-MT1.5-1.8B-Q4_K_M.gguf"));
    EXPECT_EQ(c.native_server_path(), fs::path("/app/res/llama/x64/llama-server"));

    ::unsetenv("CORVANE_PYTHON");
    // With the variable unset and nothing on disk, the default still names res/python/bin/python3
    // even though that file does not exist.
    EXPECT_EQ(te::default_python_path(f.res()), f.res() / "python" / "bin" / "python3");
    fs::create_directories(f.res() / "python" / "bin");
    write_file(f.res() / "python" / "python.exe", "");
    write_file(f.res() / "python" / "bin" / "python", "");
    // Once python.exe and bin/python both exist, python.exe wins, and bin/python is never chosen
    // here.
    EXPECT_EQ(te::default_python_path(f.res()), f.res() / "python" / "python.exe");
    ::setenv("CORVANE_PYTHON", "  /opt/py/bin/python3 \t", 1);
    // The variable's value overrides the bundled interpreter after surrounding spaces and tabs are
    // trimmed.
    EXPECT_EQ(te::default_python_path(f.res()), fs::path("/opt/py/bin/python3"));
    ::setenv("CORVANE_PYTHON", "   ", 1);
    // A value of only whitespace counts as unset, so the lookup falls back to the bundled
    // python.exe. The variable is unset again so later tests in this process see the default.
    EXPECT_EQ(te::default_python_path(f.res()), f.res() / "python" / "python.exe");
    ::unsetenv("CORVANE_PYTHON");
}

// parse_pid trims surrounding whitespace. It refuses zero, negatives, trailing letters, empty text
// and 4294967295, which does not fit a pid_t.
TEST(TranslateEngineConfig, PidFileText) {
    struct Case {
        const char* text;
        std::optional<pid_t> pid;
    };
    const Case cases[] = {{"4242", 4242}, {"4242\n", 4242}, {" 17 ", 17},           {"abc", std::nullopt},
                          {"-5", std::nullopt}, {"0", std::nullopt}, {"4294967295", std::nullopt},
                          {"", std::nullopt}, {"12ab", std::nullopt}};
    // The streamed text names the failing input, since the cases share one loop.
    for (const auto& c : cases) EXPECT_EQ(te::parse_pid(c.text), c.pid) << c.text;
}

// Both command lines take the loopback host, port 18081 and a context of 2048 from a default
// config. The native one repeats the thread count for -t and -tb, while the Python one passes it
// once.
TEST(TranslateEngineConfig, CommandLines) {
    te::ModelConfig c;
    c.models_dir = "/m";
    c.script = "/r/translate_server.py";
    c.python = "/py";
    EXPECT_THAT(te::native_command(c, 8),
                ::testing::ElementsAre("/r/llama/x64/llama-server", "-m", "/m/HY-MT1.5-1.8B-Q4_K_M.gguf", "--host",
                                       "127.0.0.1", "--port", "18081", "-ngl", "-1", "-c", "2048", "-t", "8", "-tb",
                                       "8", "--no-webui", "--log-disable"));
    EXPECT_THAT(te::python_command(c, 4),
                ::testing::ElementsAre("/py", "/r/translate_server.py", "--model", "/m/HY-MT1.5-1.8B-Q4_K_M.gguf",
                                       "--port", "18081", "--host", "127.0.0.1", "--n-gpu-layers", "-1",
                                       "--n-threads", "4", "--n-ctx", "2048"));
    // The directory part holds a byte that is not valid UTF-8; the expected argument is only the
    // script's file name.
    c.script = fs::path("/r/\xff/translate_server.py");
    EXPECT_EQ(te::python_command(c, 4)[1], "translate_server.py");
    // Whatever the machine's core count, the server thread count stays between 1 and 32.
    const unsigned threads = te::server_thread_count();
    EXPECT_GE(threads, 1u);
    EXPECT_LE(threads, 32u);
}

TEST(TranslateEngineIdle, WholeSecondsAboveTheLimit) {
    using namespace std::chrono;
    EXPECT_FALSE(te::idle_expired(milliseconds(600'900), seconds(600)));
    EXPECT_FALSE(te::idle_expired(seconds(600), seconds(600)));
    EXPECT_TRUE(te::idle_expired(seconds(601), seconds(600)));
}

TEST(TranslateEngineTexts, TargetsAndBudgets) {
    // Only the exact tag "zh-TW" selects Traditional Chinese. Lowercase "zh-tw", "zh-Hant" and
    // unknown languages all fall back to plain Chinese.
    EXPECT_EQ(te::target_info("zh-TW"), (te::TargetInfo{"zh-Hant", "繁体中文"}));
    EXPECT_EQ(te::target_info("zh-tw"), (te::TargetInfo{"zh", "中文"}));
    EXPECT_EQ(te::target_info("fr"), (te::TargetInfo{"zh", "中文"}));
    EXPECT_EQ(te::target_info("zh-Hant"), (te::TargetInfo{"zh", "中文"}));
    // Region-tagged Japanese and English tags map to their base language code and Chinese name.
    EXPECT_EQ(te::target_info("ja-JP"), (te::TargetInfo{"ja", "日语"}));
    EXPECT_EQ(te::target_info("en-US"), (te::TargetInfo{"en", "英语"}));

    struct Case {
        std::size_t chars;
        std::uint32_t budget;
    };
    // The expected values are 32 for 0 or 1 character, 36 for 10 and 200 for 150, so empty text
    // still gets the 32 floor.
    for (auto c : {Case{1, 32}, Case{10, 36}, Case{150, 200}, Case{0, 32}})
        EXPECT_EQ(te::single_budget(std::string(c.chars, 'a')), c.budget) << c.chars;
    // Ten Chinese characters are 30 UTF-8 bytes, yet the budget matches ten ASCII letters at 36.
    EXPECT_EQ(te::single_budget("狗狗狗狗狗狗狗狗狗狗"), 36u);  // characters, not bytes
    const std::vector<std::string> three{"aaaaa", "aaaaaaaaaa", std::string(20, 'a')};
    // Texts of 5, 10 and 20 characters give 94. One single character gives 64, and eight texts of
    // 100 characters give 512.
    EXPECT_EQ(te::batch_budget(three), 94u);
    EXPECT_EQ(te::batch_budget(std::vector<std::string>{"a"}), 64u);
    EXPECT_EQ(te::batch_budget(std::vector<std::string>(8, std::string(100, 'a'))), 512u);
}

TEST(TranslateEngineTexts, Prompts) {
    // The native prompt carries the target language's Chinese name and appends the source text
    // untouched, keeping its leading and doubled spaces.
    EXPECT_EQ(te::native_prompt(" Dog  bark", "繁体中文"),
              "你是一个音效素材库翻译引擎。将下面的音效描述翻译成繁体中文。要求：\n"
              "1. 严格逐词 / 逐短语翻译，只翻译原文出现的词；\n"
              "2. 绝对不要添加原文里没有的形容词、修饰语或解释；\n"
              "3. 输出为简短的繁体中文词组，用顿号或逗号分隔，不要组成完整句子。\n"
              "待翻译文本：\n"
              " Dog  bark");
    // The Python route instead tags the source and target codes before the text.
    EXPECT_EQ(te::python_prompt("Dog bark", "zh-Hant"), "[SRC:en] [TGT:zh-Hant] Dog bark");
    // The batch prompt states the line count, which here is 2, numbers each text from 1 and ends
    // every item with a newline.
    EXPECT_EQ(te::batch_prompt(std::vector<std::string>{"Dog", "Cat meow"}),
              "下面有若干条英文音效描述，请逐条翻译成中文。\n"
              "要求：\n"
              "1. 严格逐词 / 逐短语翻译，只翻译原文出现的词；\n"
              "2. 绝对不要添加原文里没有的形容词、修饰语或解释；\n"
              "3. 输出为简短的中文词组，用顿号或逗号分隔，不要组成完整句子；\n"
              "4. 严格按照输入顺序，每条译文占一行，共 2 行；不要编号、不要引号、不要空行、不要任何额外说明。\n"
              "待翻译文本（每行一条）：\n"
              "1. Dog\n"
              "2. Cat meow\n");
    // The expected JSON lists keys alphabetically with fixed sampling values, so the body is
    // compared byte for byte.
    EXPECT_EQ(te::native_body("p", 32),
              R"({"max_tokens":32,"messages":[{"content":"p","role":"user"}],"repeat_penalty":1.05,)"
              R"("stream":false,"temperature":0.3,"top_k":20,"top_p":0.9})");
    // The Python body names its budget n_predict and carries the raw flag as given.
    EXPECT_EQ(te::python_body("p", 64, true),
              R"({"n_predict":64,"prompt":"p","raw":true,"stream":false,"temperature":0.3,"top_p":0.9})");
}

// Each case pairs a model reply and the number of texts sent with the lines expected back.
TEST(TranslateEngineTexts, BatchReplyLines) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* reply;
        std::size_t count;
        Lines lines;
    };
    // Numbering markers such as "1.", "2、" and "3)" are stripped along with surrounding whitespace
    // and CR. Blank lines are skipped, and at most the requested count is kept. A number not
    // followed by a marker, as in "2024年", stays part of the text. A reply opening with an echoed
    // requirements line yields nothing, and an empty numbered line is skipped.
    const Case cases[] = {
        {"1. 狗叫\n\n2、猫叫\n3) 鸟鸣", 3, {"狗叫", "猫叫", "鸟鸣"}},
        {"1.狗叫", 1, {"狗叫"}},
        {"2024年 爆炸", 1, {"2024年 爆炸"}},
        {"12 狗叫", 1, {"12 狗叫"}},
        {"  3)  狗叫 \r\n", 1, {"狗叫"}},
        {"1. 狗叫\n2. cat meow\n3. 鸟鸣", 3, {"狗叫"}},  // reading stops at a line without Chinese
        {"狗\n猫\n鸟\n鱼", 3, {"狗", "猫", "鸟"}},
        {"要求：逐条翻译\n狗", 2, {}},
        {"1.\n2. 猫", 2, {"猫"}},
    };
    for (const auto& c : cases) EXPECT_EQ(te::batch_reply_lines(c.reply, c.count), c.lines) << c.reply;
}

// ---------------------------------------------------------------------------------------
// The server process

class TranslateEngineServer : public ::testing::Test {
protected:
    // The helper records a test failure when try_start yields nothing, but it still returns the
    // result either way.
    std::unique_ptr<te::TranslationEngine> start(const te::ModelConfig& c) {
        auto e = te::TranslationEngine::try_start(c);
        EXPECT_TRUE(e);
        return e;
    }
    ModelFolders f_;
};

// try_start needs the model file plus either the native server or an interpreter together with its
// script.
TEST_F(TranslateEngineServer, TryStartNeedsModelAndServerProgram) {
    auto c = f_.config();
    c.python = f_.root() / "no-python";
    EXPECT_FALSE(te::TranslationEngine::try_start(c));  // neither program present
    c.python = FAKE_MODEL_SERVER_EXE;
    c.script = f_.res() / "missing.py";
    EXPECT_FALSE(te::TranslationEngine::try_start(c));  // interpreter without its script
    c.script = f_.res() / "translate_server.py";
    auto python = te::TranslationEngine::try_start(c);
    ASSERT_TRUE(python);
    EXPECT_TRUE(python->uses_python());
    // With both routes present, the native server is preferred over the Python one.
    f_.install_native();
    auto native = te::TranslationEngine::try_start(c);
    ASSERT_TRUE(native);
    EXPECT_FALSE(native->uses_python());
    // Without the model file, no route is offered even though both programs exist.
    fs::remove(f_.models() / te::MODEL_FILE_NAME);
    EXPECT_FALSE(te::TranslationEngine::try_start(c));
    // No server is started before the first use.
    EXPECT_EQ(f_.starts(), 0u);
}

// The scripted replies are a good answer, then an echo of the prompt's requirements, then English
// with no Chinese in it.
TEST_F(TranslateEngineServer, NativeServerStartsOnceAndTranslates) {
    f_.install_native();
    f_.script({{"health_503", 2}, {"replies", {"狗叫", "要求：狗叫", "dog bark"}}});
    auto c = f_.config();
    auto e = start(c);

    EXPECT_EQ(e->en_to_zh("Dog bark"), "狗叫");
    auto log = f_.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["argv"], Json(te::native_command(c, te::server_thread_count())));
    // No shutdown request is made here because nothing answered on the port before the start.
    EXPECT_EQ(f_.requests("/shutdown").size(), 0u);  // nothing listened before the start
    EXPECT_EQ(f_.requests("/health").size(), 3u);    // two 503s, then 200
    const pid_t pid = e->server_pid().value();
    EXPECT_EQ(read_file(c.pid_file()), std::to_string(pid));

    auto chat = f_.requests("/v1/chat/completions");
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0]["content_type"], "application/json");
    // The body carries a token budget of 33 for the 8-character "Dog bark", and the default target
    // is plain Chinese.
    EXPECT_EQ(chat[0]["raw"], te::native_body(te::native_prompt("Dog bark", "中文"), 33));

    // An echo and an answer without Chinese both give the dictionary's translation.
    EXPECT_EQ(e->en_to_zh("Explosion"), tr::en_to_zh_dict("Explosion"));
    EXPECT_EQ(e->en_to_zh("Explosion"), tr::en_to_zh_dict("Explosion"));
    // Blank text: no request at all.
    EXPECT_EQ(e->en_to_target("  ", "ja"), std::nullopt);
    EXPECT_EQ(f_.requests("/v1/chat/completions").size(), 3u);
    EXPECT_EQ(e->zh_to_en("冲锋枪"), tr::zh_to_en_dict("冲锋枪"));

    // Two callers with a running server reuse it.
    std::thread other([&] { EXPECT_TRUE(e->ensure_server()); });
    EXPECT_TRUE(e->ensure_server());
    other.join();
    EXPECT_EQ(f_.starts(), 1u);

    // Stopping kills the server process and removes its pid file.
    e->stop_server();
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(fs::exists(c.pid_file()));
}

TEST_F(TranslateEngineServer, PythonRouteSpeaksCompletion) {
    // The second reply answers the batch, and its second line has no Chinese.
    f_.script({{"replies", {"狗叫 繁", "1. 狗叫\n2. cat\n3) 鸟鸣", "猫叫", "鸟鸣"}}});
    auto c = f_.config();
    auto e = start(c);
    ASSERT_TRUE(e->uses_python());

    EXPECT_EQ(e->en_to_target("Dog bark", "zh-TW"), "狗叫 繁");
    auto log = f_.log();
    EXPECT_EQ(log[0]["argv"], Json(te::python_command(c, te::server_thread_count())));
    auto one = f_.requests("/completion");
    ASSERT_EQ(one.size(), 1u);
    // A single request on the Python route sends raw false with the same 33-token budget.
    EXPECT_EQ(one[0]["raw"], te::python_body("[SRC:en] [TGT:zh-Hant] Dog bark", 33, false));

    // The batch reply's second line has no Chinese: the first text keeps its line, the other
    // two are asked for one by one.
    const std::vector<std::string> texts{"Dog", "Cat", "Bird"};
    EXPECT_EQ(e->en_to_zh_batch(texts), (Answers{"狗叫", "猫叫", "鸟鸣"}));
    auto all = f_.requests("/completion");
    // The four completions are the first single request, the batch, and one single request each
    // for Cat and Bird.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1]["body"]["raw"], true);
    EXPECT_EQ(all[1]["body"]["prompt"], te::batch_prompt(texts));
    // Three short texts get the batch budget of 64.
    EXPECT_EQ(all[1]["body"]["n_predict"], 64);
    EXPECT_EQ(all[2]["body"]["prompt"], "[SRC:en] [TGT:zh] Cat");
    // An empty batch returns an empty list.
    EXPECT_EQ(e->en_to_zh_batch({}), Answers{});
}

// Every request here answers with status 500.
TEST_F(TranslateEngineServer, FailuresFallBackToTheDictionary) {
    f_.script({{"status", 500}});
    auto e = start(f_.config());
    EXPECT_EQ(e->en_to_zh("Explosion"), tr::en_to_zh_dict("Explosion"));
    const std::vector<std::string> texts{"Explosion", "Dog"};
    // A failed batch request gives the dictionary for every text, without single requests.
    EXPECT_EQ(e->en_to_zh_batch(texts), (Answers{tr::en_to_zh_dict("Explosion"), tr::en_to_zh_dict("Dog")}));
    // There are only two completion requests, one single and one batch, so a failed batch triggers
    // no per-text retries.
    EXPECT_EQ(f_.requests("/completion").size(), 2u);
}

// An answer nested past the bound is no answer, even around a text that would be taken: the
// dictionary translates.
TEST_F(TranslateEngineServer, AnAnswerNestedPastTheBoundFallsBackToTheDictionary) {
    // Nested arrays 255 levels deep still parse and give the model's text. A depth of 100000 is
    // treated as no answer.
    f_.install_native();
    auto answer = [](std::size_t depth) {
        return R"({"choices":[{"message":{"content":"模型译文"}}],"extra":)" + nested_arrays(depth) + "}";
    };
    f_.script({{"raw_replies", {answer(255), answer(100'000)}}});
    auto e = start(f_.config());
    EXPECT_EQ(e->en_to_zh("Dog bark"), "模型译文");
    EXPECT_EQ(e->en_to_zh("Dog bark"), tr::en_to_zh_dict("Dog bark"));
    EXPECT_EQ(f_.requests("/v1/chat/completions").size(), 2u);
}

// Each case runs in its own fresh folders, so the final-failure state of one engine cannot leak
// into the other.
TEST_F(TranslateEngineServer, StartFailures) {
    struct Case {
        const char* name;
        Json script;
        std::chrono::milliseconds health_limit;
        std::string error;
    };
    const std::vector<Case> cases{
        {"early exit", {{"health", "exit"}, {"exit_code", 3}}, std::chrono::milliseconds(30'000),
         "翻译引擎进程提前退出（exit status: 3）：二进制不可用或模型文件损坏"},
        {"never healthy", {{"health", "never"}}, std::chrono::milliseconds(300), "翻译引擎启动超时"},
    };
    // The early-exit case reports the child's exit status. The never-healthy case hits the 300 ms
    // health limit and reports a timeout.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFolders f;
        f.script(c.script);
        auto config = f.config();
        config.server.health_limit = c.health_limit;
        auto e = te::TranslationEngine::try_start(config);
        ASSERT_TRUE(e);
        auto r = e->ensure_server();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // After a failed start, the pid file is removed and no server pid is kept.
        EXPECT_FALSE(fs::exists(config.pid_file()));
        EXPECT_FALSE(e->server_pid());
        // Final for this engine: no second start, and translation falls back at once.
        EXPECT_EQ(e->ensure_server().error(), "翻译引擎不可用（启动失败过；重启应用可重新尝试）");
        // Once a start has failed, later calls fail at once with a fixed message and translation
        // falls back to the dictionary.
        EXPECT_EQ(e->en_to_zh("Explosion"), tr::en_to_zh_dict("Explosion"));
        // One start only (the killed one may not have got as far as its first line).
        EXPECT_LE(f.starts(), 1u);
    }
    // A program that cannot be run.
    fs::create_directories(f_.res() / "llama" / "x64" / "llama-server");
    // The native server path is now a directory, so spawning it fails with EACCES. The error text
    // embeds that system message.
    auto e = start(f_.config());
    EXPECT_EQ(e->ensure_server().error(), "启动翻译引擎失败：Permission denied（原生二进制或解释器是否缺失？）");
}

// Only a process whose command line matches ours is stopped from the pid file; any other process
// is left alone.
TEST_F(TranslateEngineServer, StaleServerOfOursIsStoppedOthersAreLeft) {
    auto c = f_.config();
    const unsigned threads = te::server_thread_count();
    // Our own server left by an earlier run, on the same port, named by the pid file.
    const pid_t stale = spawn_program(FAKE_MODEL_SERVER_EXE, te::python_command(c, threads));
    ASSERT_GT(stale, 0);
    ASSERT_TRUE(eventually([&] { return f_.starts() == 1; }));
    // It logs its start before it listens: the engine's shutdown request must find it there.
    ASSERT_TRUE(eventually([&] {
        httplib::Client probe(c.server.host, c.server.port);
        return static_cast<bool>(probe.Get("/health"));
    }));
    // A process whose command line merely mentions the script.
    const pid_t foreign = spawn_program("/bin/sleep", {"translate_server", "30"});
    ASSERT_GT(foreign, 0);
    ASSERT_TRUE(eventually([&] { return process_alive(foreign); }));
    // Only the exact command line is recognised as ours. Neither a process whose arguments just
    // contain the name nor pid 1 matches.
    EXPECT_TRUE(te::is_our_server_process(stale, c, threads));
    EXPECT_FALSE(te::is_our_server_process(foreign, c, threads));
    EXPECT_FALSE(te::is_our_server_process(1, c, threads));

    // The pid file names the foreign process, which must survive this start attempt.
    write_file(c.pid_file(), std::to_string(foreign) + "\n");
    {
        // The foreign process is not signalled; the stale server still holds the port, so
        // the start fails as a spawn would.
        auto e = start(c);
        auto r = e->ensure_server();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "启动翻译引擎失败：Address already in use（原生二进制或解释器是否缺失？）");
        EXPECT_TRUE(process_alive(foreign));
        EXPECT_FALSE(fs::exists(c.pid_file()));
        // Exactly one shutdown request reaches the port, the start still fails, and the pid file
        // is removed.
        EXPECT_EQ(f_.requests("/shutdown").size(), 1u);
    }
    write_file(c.pid_file(), std::to_string(stale));
    // The stale server is signalled now; the start waits for its port through every attempt,
    // which must outlast the end of a sanitized process on busy cores.
    c.server.port_pause = std::chrono::milliseconds(500);
    auto e = start(c);
    ASSERT_TRUE(e->ensure_server());
    // The stale server is this test's own child, so it can be reaped with WNOHANG once it exits.
    EXPECT_TRUE(eventually([&] {
        int st = 0;
        return ::waitpid(stale, &st, WNOHANG) == stale;
    }));
    // The two starts counted are the stale server and the engine's new one.
    EXPECT_EQ(f_.starts(), 2u);
    EXPECT_EQ(read_file(c.pid_file()), std::to_string(*e->server_pid()));
    kill_and_reap(foreign);
}

// An idle limit of zero seconds expires once a whole second passes unused, because expiry needs
// strictly more.
TEST_F(TranslateEngineServer, IdleServerIsStoppedAndRestartedOnUse) {
    f_.script({{"replies", {"狗叫"}}});
    auto c = f_.config();
    c.server.idle_limit = std::chrono::seconds(0);
    auto e = start(c);
    ASSERT_TRUE(e->ensure_server());
    // As the server tells it: unused for a second, it may be gone before the test looks.
    const auto log = f_.log();
    ASSERT_FALSE(log.empty());
    // The pid is read from the server's own log because server_pid may already be empty by the
    // time the test looks.
    const pid_t first = log.front().at("pid").get<pid_t>();
    ASSERT_TRUE(eventually([&] { return !e->server_pid(); }));
    EXPECT_FALSE(process_alive(first));
    EXPECT_FALSE(fs::exists(c.pid_file()));
    // The next translation starts a fresh server, which makes two starts in total.
    EXPECT_EQ(e->en_to_zh("Dog"), "狗叫");
    EXPECT_EQ(f_.starts(), 2u);
}

TEST_F(TranslateEngineServer, ConcurrentFirstCallersShareOneStart) {
    // Five 503 health answers keep the start slow enough for the three callers to overlap.
    f_.script({{"health_503", 5}});
    auto e = start(f_.config());
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { ok += e->ensure_server().has_value(); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 3);
    EXPECT_EQ(f_.starts(), 1u);
}

// The threadsafe style runs the death-test body in a re-executed child, keeping the process-wide
// install out of this process.
TEST_F(TranslateEngineServer, InstalledEngineStopsItsServerAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Installation is for the whole process, so it happens in a child of this test.
    EXPECT_EXIT(
        {
            auto c = f_.config();
            tr::set_default_translator(te::TranslationEngine::try_start(c));
            auto* engine = dynamic_cast<te::TranslationEngine*>(&tr::default_translator());
            int status = 2;
            if (engine && engine->ensure_server()) {
                // Exit status 2 means no engine or no start, 3 means the server outlived the stop,
                // and 4 means the pid file was left. std::exit skips the fixture's destructor, so
                // the folders are removed by hand first.
                const pid_t server = *engine->server_pid();
                te::stop_installed_server();
                status = process_alive(server) ? 3 : fs::exists(c.pid_file()) ? 4 : 0;
            }
            std::error_code ec;
            fs::remove_all(f_.root(), ec);
            std::exit(status);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane_test
