// The page-head reader: meta keys, the title fallback, references, white space and cutting.
#include <gtest/gtest.h>

#include "base/url.hpp"
#include "preview/head.hpp"

namespace lumra::preview {
namespace {

base::Url url(std::string_view text) {
  auto parsed = base::parse_url(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(base::Url{});
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct HeadCase {
  const char* name;
  std::string page;
  std::optional<std::string> title;  // none: no preview
  std::string description;
  std::string site;
};

TEST(PreviewHead, ReadsPagesAsTheRulesSay) {
  const std::vector<HeadCase> cases = {
      {"tags and names in any case, values keep theirs",
       "<HTML><HEAD><META PROPERTY=\"OG:Title\" CONTENT=\"Mixed Case\"></HEAD>", "Mixed Case", "", "example.com"},
      {"key with references and spaces is decoded, trimmed and lower-cased",
       "<head><meta property=\" og&#58;TITLE \" content=\"T\">", "T", "", "example.com"},
      {"no closing head: the whole page is read",
       "<meta name=description content=D><title>Whole</title>", "Whole", "D", "example.com"},
      {"a closing head inside a script ends the head",
       "<head><script>'</head>'</script><title>Late</title></head>", std::nullopt, "", ""},
      {"longer tag names that begin with meta and title also match",
       "<head><metadata property=og:site_name content=Site><titles>Tt</title></head>", "Tt", "", "Site"},
      {"empty og:title lets a later twitter:title fill the slot",
       "<head><meta property=og:title content=\"\"><meta name=twitter:title content=B></head>", "B", "",
       "example.com"},
      {"first non-empty title wins",
       "<head><meta property=og:title content=A><meta name=twitter:title content=B></head>", "A", "",
       "example.com"},
      {"an empty property hides the name",
       "<head><title>T</title><meta property=\"\" name=description content=D></head>", "T", "", "example.com"},
      {"social description wins whichever comes first",
       "<head><title>T</title><meta name=description content=Plain><meta property=og:description "
       "content=Social></head>",
       "T", "Social", "example.com"},
      {"white-space social description falls back to the plain one",
       "<head><title>T</title><meta property=og:description content=\"  \"><meta name=description "
       "content=Plain></head>",
       "T", "Plain", "example.com"},
      {"a > inside a quoted value ends the tag",
       "<head><title>T</title><meta content=\"a>b\" name=description></head>", "T", "", "example.com"},
      {"unquoted value stops at a slash",
       "<head><title>T</title><meta name=description content=a/b></head>", "T", "a", "example.com"},
      {"white space around = and an unclosed quote runs to the tag's end",
       "<head><title>T</title><meta name = description content = \"open value></head>", "T", "open value",
       "example.com"},
      {"an encoded ampersand in the title element",
       "<head><title>Fish &amp; Chips</title></head>", "Fish & Chips", "", "example.com"},
      {"a title closed only after the head gives nothing",
       "<head><title>Open</head></title>", std::nullopt, "", ""},
      {"a meta title makes the title element irrelevant",
       "<head><meta property=og:title content=Meta><title>Element</title></head>", "Meta", "",
       "example.com"},
      {"a page without a title gives nothing", "<head><meta name=description content=D></head>", std::nullopt,
       "", ""},
      {"og:site_name is cut at 80 characters",
       "<head><title>T</title><meta property=og:site_name content=\"" + repeat("s", 81) + "\"></head>", "T", "",
       repeat("s", 79) + "\u2026"},
      {"name inside og:site_name does not count as the name attribute",
       "<head><title>T</title><meta property=og:site_name content=S></head>", "T", "", "S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto preview = parse_preview_head(c.page, url("https://example.com/a"));
    ASSERT_EQ(preview.has_value(), c.title.has_value());
    if (!preview) continue;
    EXPECT_EQ(preview->title, *c.title);
    EXPECT_EQ(preview->description, c.description);
    EXPECT_EQ(preview->site, c.site);
    EXPECT_EQ(preview->url, "https://example.com/a");
  }
}

TEST(PreviewHead, SiteFallsBackToTheHostWithoutLeadingWww) {
  const auto preview = parse_preview_head("<title>T</title>", url("https://www.www.example.com/x"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->site, "example.com");
  const std::string long_host = repeat("abcdefghi.", 9) + "example";
  EXPECT_EQ(parse_preview_head("<title>T</title>", url("https://" + long_host + "/"))->site, long_host);
}

TEST(PreviewHead, DecodesOnlyTheClosedSetOfReferences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&#65;", "A"},
      {"&#x41;", "A"},
      {"&#X41;", "A"},
      {"&#+65;", "A"},
      {"&#-65;", "&#-65;"},
      {"&#+;", "&#+;"},
      {"&#;", "&#;"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&AMP;", "&AMP;"},
      {"&#00000065;", "A"},
      {"&#000000065;", "&#000000065;"},
      {"&amp;lt;", "&lt;"},
      {"&lt;&gt;&quot;&apos;&#39;", "<>\"''"},
      {"a&nbsp;&nbsp;b", "a b"},
      {"a &#10; \u00a0 b", "a b"},
      {"&&amp;", "&&"},
      {"&x&amp;", "&x&"},
      {"  many \t\n  spaces  ", "many spaces"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(decode_html_text(input), expected) << input;
  }
  EXPECT_EQ(decode_html_text("&#0;"), std::string(1, '\0'));
}

TEST(PreviewHead, CutsByCharactersNeverInsideOne) {
  EXPECT_EQ(cut_text(repeat("a", 200), 200), repeat("a", 200));
  EXPECT_EQ(cut_text(repeat("a", 201), 200), repeat("a", 199) + "\u2026");
  EXPECT_EQ(cut_text(repeat("\U0001F600", 200), 200), repeat("\U0001F600", 200));
  EXPECT_EQ(cut_text(repeat("\U0001F600", 201), 200), repeat("\U0001F600", 199) + "\u2026");
  EXPECT_EQ(cut_text("ab cd", 4), "ab \u2026");  // the space before the ellipsis stays
  EXPECT_EQ(cut_text("  x  ", 1), "x");
}

TEST(PreviewHead, TagAttributeRules) {
  EXPECT_EQ(tag_attribute("<meta data-content=x content=y", "content"), "y");
  EXPECT_EQ(tag_attribute("<meta content", "content"), std::nullopt);
  EXPECT_EQ(tag_attribute("<meta content=", "content"), std::nullopt);
  EXPECT_EQ(tag_attribute("<meta content content='v'", "content"), "v");
  EXPECT_EQ(tag_attribute("<meta\u00a0content=v", "content"), "v");
  EXPECT_EQ(tag_attribute("<meta content=\"\"", "content"), "");
}

TEST(PreviewHead, SerializesInFieldOrderAndEscapes) {
  std::string out;
  serialize_link_preview({"https://e.x/", "Say \"hi\"\\\n", "", ""}, out);
  EXPECT_EQ(out, R"({"u":"https://e.x/","t":"Say \"hi\"\\\n","s":""})");
  out.clear();
  serialize_link_preview({"u", "t", "d", "s"}, out);
  EXPECT_EQ(out, R"({"u":"u","t":"t","d":"d","s":"s"})");
}

}  // namespace
}  // namespace lumra::preview
