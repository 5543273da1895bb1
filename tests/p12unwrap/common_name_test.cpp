/*
 * Builds X.509 names entry by entry and checks which common name FindCommonName takes from them,
 * and what it reports when that name is absent or empty. Each table row lists its entries,
 * MakeName turns them into a fresh OpenSSL name that the caller owns, and the test compares both
 * the result code and the output string. Rows share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "p12unwrap/p12unwrap.h"
#include "utils/owner.h"

namespace {

using qv::p12unwrap::CommonNameResult;
using qv::p12unwrap::FindCommonName;
using qv::upgrader::utils::Owner;

struct Entry {
  const char* field;
  std::string value;
  int set;  // -1: a new RDN; 0: joins the previous one (multi-valued RDN)
};

struct NameCase {
  const char* what;
  std::vector<Entry> entries;
  CommonNameResult result;
  const char* common;
};

Owner<X509_NAME_free> MakeName(const std::vector<Entry>& entries) {
  Owner<X509_NAME_free> name(X509_NAME_new());
  for (const Entry& e : entries) {
    // OpenSSL inserts before `loc` and, with set 1, joins the RDN of the entry standing there. For
    // OU then CN with set 0, the count is 1, so loc is 0 and CN lands ahead of OU.
    const int loc = e.set == 0 ? X509_NAME_entry_count(name.get()) - 1 : -1;
    if (!X509_NAME_add_entry_by_txt(name.get(), e.field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(e.value.c_str()), -1,
                                    loc, e.set == 0 ? 1 : 0)) {
      ADD_FAILURE() << "cannot add " << e.field << "=" << e.value;
    }
  }
  return name;
}

TEST(FindCommonName, TakesTheFirstCommonNameCutAtSlash) {
  // Five 60-character units put the common name past 255 characters.
  std::vector<Entry> longSubject(5, Entry{"OU", std::string(60, 'u'), -1});
  // Written as "/OU=" plus 60 characters, the units take 5 * 64 = 320 characters before this
  // entry.
  longSubject.push_back({"CN", "deep", -1});
  const NameCase cases[] = {
      {"plain",
       {{"O", "Example Net", -1}, {"CN", "gateway", -1}},
       CommonNameResult::kFound,
       "gateway"},
      {"slash cuts", {{"CN", "gw/primary", -1}}, CommonNameResult::kFound, "gw"},
      {"plus is kept", {{"CN", "a+b", -1}}, CommonNameResult::kFound, "a+b"},
      {"other escapes stay as shown",
       {{"CN", "tab\there", -1}},
       CommonNameResult::kFound,
       "tab\\x09here"},
      {"first of two", {{"CN", "one", -1}, {"CN", "two", -1}}, CommonNameResult::kFound, "one"},
      {"far into a long subject", longSubject, CommonNameResult::kFound, "deep"},
      {"inside a multi-valued RDN",
       {{"OU", "ops", -1}, {"CN", "inner", 0}},
       CommonNameResult::kFound,
       "inner"},
      {"no common name", {{"O", "No Name", -1}}, CommonNameResult::kMissing, nullptr},
      {"only a look-alike in another value",
       {{"O", "x/CN=fake", -1}},
       CommonNameResult::kMissing,
       nullptr},
      {"nothing before the slash", {{"CN", "/x", -1}}, CommonNameResult::kEmpty, nullptr},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto name = MakeName(c.entries);
    // The preset text reveals any write to the output; rows with a null `common` require it
    // unchanged.
    std::string common = "untouched";
    EXPECT_EQ(FindCommonName(name.get(), &common), c.result);
    EXPECT_EQ(common, c.common != nullptr ? c.common : "untouched");
  }
}

}  // namespace
