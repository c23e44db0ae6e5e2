/*
 * Maps a Chinese sound search to English search terms. A fixed table pairs groups of Chinese keys
 * with English terms. The lookup keeps only the query's CJK characters and returns the English
 * terms of the first group that holds that exact string as a key.
 */
#include "quarn_core/query_equiv.hpp"

#include <string>

#include "quarn_core/cjk.hpp"
#include "quarn_core/utf8.hpp"

namespace quarn_core::translate {

// The table is built once on the first call and lives for the rest of the program, so the returned
// span stays valid. Note that "cooking" appears in two groups.
std::span<const QueryEquivGroup> query_equiv_groups() {
    static const std::vector<QueryEquivGroup> groups{
        {{"暴雨", "大雨", "倾盆大雨", "强降雨"}, {"heavy rain", "downpour", "torrential rain"}},
        {{"爆炸", "爆破", "炸裂", "炸开"}, {"explosion", "blast", "detonation"}},
        {{"枪声", "开枪", "枪响", "射击"}, {"gunshot", "gun shot", "gunfire"}},
        {{"警报", "警笛", "报警声"}, {"alarm", "siren"}},
        {{"打雷", "雷声", "雷雨"}, {"thunder", "thunderstorm", "thunderclap", "thunder rumble"}},
        {{"钟声", "钟铃", "大钟"}, {"chime", "bell"}},
        {{"打字", "打字机", "键盘声"}, {"typewriter", "typing", "keyboard typing"}},
        {{"微风", "轻风"}, {"breeze", "light wind", "gentle wind"}},
        {{"尖叫", "尖叫声"}, {"scream", "shriek"}},
        {{"汽车驶过", "车辆驶过", "车经过", "开车经过"}, {"drive by", "vehicle pass", "drive bys"}},
        {{"车门", "开车门", "关车门"}, {"vehicle entry"}},
        {{"刹车", "急刹", "急刹车"}, {"tire skid", "skidding", "tire squeal"}},
        {{"摩托车", "摩托"}, {"motorbike", "motor scooter"}},
        {{"水流", "溪流", "河流", "小河"}, {"stream", "brook", "creek", "river"}},
        {{"水滴", "滴水"}, {"water drop", "droplet", "plop"}},
        {{"溅水", "水花"}, {"puddle"}},
        {{"沸腾", "冒泡", "气泡"}, {"bubble", "bubbling"}},
        {{"暴风雪", "雪暴"}, {"snowstorm", "snow storm"}},
        {{"呼吸", "喘气"}, {"gasp", "panting"}},
        {{"咕哝", "呻吟"}, {"mumble"}},
        {{"人群说话", "人群嘈杂", "人声嘈杂"}, {"people talking", "walla", "chatter"}},
        {{"掌声", "鼓掌", "拍手"}, {"applause", "clapping", "clap"}},
        {{"笑声", "笑"}, {"chuckle", "giggle"}},
        {{"狗叫", "狗吠", "犬吠"}, {"bark"}},
        {{"狼嚎", "狼叫"}, {"howl", "wolves"}},
        {{"鸟叫", "鸟鸣"}, {"chirping", "tweet"}},
        {{"猫叫", "喵"}, {"meow", "purring"}},
        {{"虫鸣", "昆虫", "虫子"}, {"cricket", "mosquito"}},
        {{"齿轮", "机械齿轮"}, {"ratchet", "cog"}},
        {{"电火花", "电流声", "电击"}, {"spark"}},
        {{"奔跑", "跑步"}, {"sprint", "jogging"}},
        {{"鸣笛", "喇叭", "汽笛"}, {"horn", "honk", "car horn", "air horn"}},
        {{"厨房", "做饭", "下厨"}, {"kitchen", "cooking"}},
        {{"烹饪", "炒菜", "油炸", "爆炒"}, {"cooking", "frying", "fry", "fried"}},
        {{"锅铲", "铲子", "厨具", "锅碗瓢盆"}, {"spatula", "utensils", "cutlery", "pots and pans", "pan scrape"}},
    };
    return groups;
}

// Every non-CJK character is dropped, so "暴雨 sound" and "暴雨!" both become "暴雨" and match the first
// group. The match is exact, so "大暴雨" finds nothing.
std::optional<std::span<const std::string_view>> query_equiv_group(std::string_view query) {
    std::string chars;
    for (std::size_t pos = 0; pos < query.size();) {
        const std::size_t start = pos;
        // utf8::next moves pos past one code point, and the bytes from start to pos are copied
        // whole when that code point is CJK.
        if (cjk::is_cjk(utf8::next(query, pos))) chars.append(query.substr(start, pos - start));
    }
    // A query with no CJK characters, including an empty one, has no group.
    if (chars.empty()) return std::nullopt;
    // The search goes in table order and the first matching key wins.
    for (const QueryEquivGroup& g : query_equiv_groups())
        for (std::string_view key : g.keys)
            if (key == chars) return std::span<const std::string_view>(g.values);
    return std::nullopt;
}

}  // namespace quarn_core::translate
