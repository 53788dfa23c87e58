/*
 * Checks how an app key and a host become the address that events are posted to. Each row is
 * passed to resolveEndpoint as it stands and the result is compared as a whole; an empty expected
 * text means that the pair gives no endpoint.
 */
#include "analytics/Endpoints.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/RowText.h"

namespace {

struct EndpointRow {
  std::string appKey;
  std::string host;
  std::string expected;
};

void PrintTo(const EndpointRow& row, std::ostream* os) {
  *os << "key " << Visible(row.appKey) << " host " << Visible(row.host);
}

class ResolveEndpointTest : public testing::TestWithParam<EndpointRow> {};

TEST_P(ResolveEndpointTest, ChoosesByRegion) {
  EXPECT_EQ(resolveEndpoint(GetParam().appKey, GetParam().host), GetParam().expected);
}

const std::string kEu = std::string(kEuEndpointBaseUrl) + "/api/v0/events";
const std::string kUs = std::string(kUsEndpointBaseUrl) + "/api/v0/events";

// The EU, US and DEV rows take a fixed address whatever the host, while SH takes the host, less
// outer blanks and trailing slashes, so "///" leaves nothing. Blanks around the key's parts do not
// matter, but letter case does, and there must be exactly three parts, none of them empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResolveEndpointTest,
    testing::Values(EndpointRow{"A-EU-5072806421", "", kEu}, EndpointRow{"A-US-1", "ignored", kUs},
                    EndpointRow{" \tA - EU - 5072806421 \n", "", kEu},
                    EndpointRow{"A-DEV-1", "", "http://localhost:3000/api/v0/events"},
                    EndpointRow{"A-SH-1", " https://stats.example.org/base/// ",
                                "https://stats.example.org/base/api/v0/events"},
                    EndpointRow{"A-SH-1", "http://127.0.0.1:8080", "http://127.0.0.1:8080/api/v0/events"},
                    EndpointRow{"A-SH-1", "", ""}, EndpointRow{"A-SH-1", " \t ", ""}, EndpointRow{"A-SH-1", "///", ""},
                    EndpointRow{"A-eu-1", "", ""}, EndpointRow{"A-Eu-1", "", ""}, EndpointRow{"a-EU-1", "", ""},
                    EndpointRow{"B-EU-1", "", ""}, EndpointRow{"A-EU", "", ""}, EndpointRow{"A-EU-1-2", "", ""},
                    EndpointRow{"A-EU-", "", ""}, EndpointRow{"A-EU- ", "", ""}, EndpointRow{"A--1", "", ""},
                    EndpointRow{"A-XX-1", "", ""}, EndpointRow{"", "", ""}));

}  // namespace
