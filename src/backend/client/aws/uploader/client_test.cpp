#include "backend/client/aws/uploader/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "base/eventually.h"
#include "base/testpeer.h"
#include "pkg/s3ext/client.h"
#include "pkg/s3ext/s3ext_loopback_server_testing.h"
#include "pkg/s3ext/s3ext_moto_peer_testing.h"
#include "pkg/s3ext/s3ext_s3rver_peer_testing.h"
#include "pkg/s3ext/s3ext_scoped_env_testing.h"

namespace mv::uploader {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "uploader-secret-KEY/zz";
constexpr const char* kFileSecret = "file-secret-KEY/yy";

class UploaderEnv : public ::testing::Test {
 protected:
  void SetUp() override { home_ = env_.ClearAwsInTempHome("uploader-home"); }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const auto path = home_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  std::filesystem::path home_;
  s3ext::testing::ScopedEnv env_;
};

TEST_F(UploaderEnv, CredentialsAreChosenAndFetchedAtOnce) {
  const std::string file = WriteFile(
      "creds", std::string("[default]\naws_access_key_id = FILEID\naws_secret_access_key = ") +
                   kFileSecret + "\n");
  struct Case {
    const char* name;
    std::optional<Endpoint> endpoint;  // none: no option
    bool env_keys;                     // AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY set
    const char* want_error;            // null: NewClient succeeds
  };
  auto ep = [](std::string id, std::string secret, std::string path, bool shared) {
    Endpoint e;
    e.AccessKeyID = std::move(id);
    e.SecretAccessKey = std::move(secret);
    e.CredentialFilePath = std::move(path);
    e.UseSharedCredentials = shared;
    e.Region = "eu-central-1";
    return e;
  };
  const Case cases[] = {
      {"no option: the environment", std::nullopt, true, nullptr},
      {"no option and an empty environment", std::nullopt, false,
       "aws environment credential error: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in "
       "environment"},
      {"the file wins over the key pair", ep("PAIRID", kSecret, file, false), false, nullptr},
      {"a missing file fails even with a key pair",
       ep("PAIRID", kSecret, (home_ / "absent").string(), false), true,
       "aws shared credential from file "},
      {"only a key id", ep("PAIRID", "", "", false), true,
       "aws static credential error: static credentials need both the key id and the secret "
       "key"},
      {"a key pair before the environment", ep("PAIRID", kSecret, "", false), false, nullptr},
      {"shared credentials take the chain", ep("", "", "", true), true, nullptr},
      // The chain's credentials may come later (see below); the key pair and file are not used.
      {"shared credentials with an empty chain", ep("PAIRID", kSecret, file, true), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s3ext::testing::ScopedEnv scoped;
    if (c.env_keys) {
      scoped.Set("AWS_ACCESS_KEY_ID", "ENVID");
      scoped.Set("AWS_SECRET_ACCESS_KEY", kSecret);
    }
    std::vector<Option> options;
    if (c.endpoint) options.push_back(WithEndpoint(*c.endpoint));
    auto got = Client::NewClient(options);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.want_error));
      EXPECT_THAT(got.error().message(), Not(HasSubstr(kSecret)));
      EXPECT_THAT(got.error().message(), Not(HasSubstr(kFileSecret)));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)->endpoint().Region, c.endpoint ? "eu-central-1" : "us-west-2");
    EXPECT_THAT((*got)->endpoint().String(), Not(HasSubstr(kSecret)));
  }
}

TEST_F(UploaderEnv, AnEmptyChainStartsTheClientAndUploadsOnceCredentialsCome) {
  std::atomic<int> puts{0};
  std::mutex mu;
  std::string signed_by;
  s3ext::testing::LoopbackServer store;
  store.server().Put(".*", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    signed_by = req.get_header_value("Authorization");
    ++puts;
  });
  store.Start();
  env_.Set("AWS_ENDPOINT_URL_S3", store.URL());

  Endpoint e;
  e.UseSharedCredentials = true;
  e.Region = "us-east-1";
  auto c = Client::NewClient({WithEndpoint(e)});
  ASSERT_TRUE(c) << c.error().message();
  const Input in{"k", "bkt", std::make_shared<std::string>("x"), false};
  auto st = (*c)->Upload(base::Background(), in);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              HasSubstr("aws default credential chain error: no credentials in the default chain"));
  EXPECT_EQ(puts.load(), 0);

  env_.Set("AWS_ACCESS_KEY_ID", "ENVID");
  env_.Set("AWS_SECRET_ACCESS_KEY", kSecret);
  // The chain is asked again once its back-off (a second at first) has passed.
  EXPECT_TRUE(testwait::Eventually([&] { return (*c)->Upload(base::Background(), in).has_value(); },
                                   std::chrono::seconds(60), std::chrono::milliseconds(20)));
  EXPECT_EQ(puts.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_THAT(signed_by, HasSubstr("Credential=ENVID/"));
}

TEST_F(UploaderEnv, AnUploadAfterStopFails) {
  env_.Set("AWS_ACCESS_KEY_ID", "ENVID");
  env_.Set("AWS_SECRET_ACCESS_KEY", kSecret);
  auto c = Client::NewClient();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Stop());
  Input in{"k", "b", std::make_shared<std::string>("x"), false};
  auto st = (*c)->Upload(base::Background(), in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the object-store uploader is stopped");
  EXPECT_TRUE((*c)->Stop());
}

std::string Gunzip(const std::string& gz, bool* ok) {
  z_stream zs{};
  *ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK;
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (*ok && rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  *ok = *ok && rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return out;
}

std::string Md5(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(sum), len);
}

std::string Hex(const std::string& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::shared_ptr<const std::string> Random(size_t n) {
  auto s = std::make_shared<std::string>(n, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s->data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

class S3rverTest : public UploaderEnv {
 protected:
  void SetUp() override {
    UploaderEnv::SetUp();
    if (const std::string why = peer_.Unavailable(); !why.empty()) MV_SKIP_WITHOUT_PEER(why);
    ASSERT_TRUE(peer_.Start("archive"));
    env_.Set("AWS_ENDPOINT_URL_S3", peer_.Endpoint());
    Endpoint e;
    e.AccessKeyID = s3ext::testing::kPeerKey;
    e.SecretAccessKey = s3ext::testing::kPeerKey;
    e.Region = "us-east-1";
    auto c = Client::NewClient({WithEndpoint(e)});
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    auto config = s3ext::NewConfig(
        "us-east-1", {s3ext::testing::kPeerKey, s3ext::testing::kPeerKey, "", "test"});
    ASSERT_TRUE(config);
    reader_ = std::make_unique<s3ext::Client>(*config);
  }

  s3ext::testing::S3rverPeer peer_{MV_NODE_PROGRAM, MV_NODE_PEERS_DIR};
  std::unique_ptr<Client> client_;
  std::unique_ptr<s3ext::Client> reader_;
};

TEST_F(S3rverTest, FortyMebibytesInPartsReadBackIdentical) {
  const auto data = Random(40 * 1024 * 1024);
  ASSERT_TRUE(client_->Upload(base::Background(), {"2026/12/15/17/big", "archive", data, false}));
  auto got = reader_->Do("GetObject", "GET", "archive", "2026/12/15/17/big", "", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->body == *data);
}

TEST_F(S3rverTest, CompressedUploadsAreCompleteGzipFiles) {
  for (const std::string& content : {std::string(), std::string("line one\nline two\n")}) {
    SCOPED_TRACE(content.size());
    const std::string key = "gz-" + std::to_string(content.size());
    ASSERT_TRUE(client_->Upload(base::Background(),
                                {key, "archive", std::make_shared<std::string>(content), true}));
    auto got = reader_->GetObject("archive", key);
    ASSERT_TRUE(got) << got.error().message();
    bool ok = false;
    EXPECT_EQ(Gunzip(*got, &ok), content);
    EXPECT_TRUE(ok) << "not one complete gzip file";
  }
  // A refused upload returns the store's error.
  auto st = client_->Upload(base::Background(),
                            {"k", "no-such-bucket", std::make_shared<std::string>("x"), false});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("NoSuchBucket"));
}

// moto computes multi-part ETags as the service does and lists unfinished uploads.
class MotoTest : public UploaderEnv {
 protected:
  void Start(const std::map<std::string, std::string>& env) {
    ASSERT_TRUE(moto_.Start(env)) << "moto_server did not start";
    env_.Set("AWS_ENDPOINT_URL_S3", moto_.Endpoint());
    env_.Set("AWS_ACCESS_KEY_ID", "MOTOID");
    env_.Set("AWS_SECRET_ACCESS_KEY", kSecret);
    auto config = s3ext::NewConfig("us-east-1", {"MOTOID", kSecret, "", "test"});
    ASSERT_TRUE(config);
    admin_ = std::make_unique<s3ext::Client>(*config);
    ASSERT_TRUE(admin_->Do("CreateBucket", "PUT", "archive", "", "", ""));
    Endpoint e;
    e.Region = "us-east-1";
    auto c = Client::NewClient({WithEndpoint(e)});
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
  }

  s3ext::testing::MotoPeer moto_{MV_MOTO_SERVER};
  std::unique_ptr<s3ext::Client> admin_;
  std::unique_ptr<Client> client_;
};

TEST_F(MotoTest, FortyMebibytesGoUpAsThreePartsOfSeventeenSeventeenAndSix) {
  MV_SKIP_WITHOUT_MOTO(moto_);
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const auto data = Random(40 * 1024 * 1024);
  ASSERT_TRUE(client_->Upload(base::Background(), {"big", "archive", data, false}));
  auto got = admin_->Do("GetObject", "GET", "archive", "big", "", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->body == *data);
  // A multi-part object's ETag is the MD5 of its parts' MD5s and the part count.
  std::string sums;
  for (size_t off = 0; off < data->size(); off += kPartSize) {
    sums += Md5(std::string_view(*data).substr(off, kPartSize));
  }
  EXPECT_EQ(got->etag, "\"" + Hex(Md5(sums)) + "-3\"");
  // Up to the part size, one plain request.
  const auto small = Random(kPartSize);
  ASSERT_TRUE(client_->Upload(base::Background(), {"small", "archive", small, false}));
  got = admin_->Do("GetObject", "GET", "archive", "small", "", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->etag, "\"" + Hex(Md5(*small)) + "\"");
}

TEST_F(MotoTest, AFailedMultipartUploadIsAbortedAndItsErrorReturned) {
  MV_SKIP_WITHOUT_MOTO(moto_);
  // Parts must be larger than ours, so completing the upload is refused.
  ASSERT_NO_FATAL_FAILURE(Start({{"S3_UPLOAD_PART_MIN_SIZE", std::to_string(kPartSize + 1)}}));
  auto st =
      client_->Upload(base::Background(), {"big", "archive", Random(40 * 1024 * 1024), false});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("EntityTooSmall"));
  EXPECT_THAT(st.error().message(), HasSubstr("was aborted"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr(kSecret)));
  auto open = admin_->ListMultipartUploads("archive");
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_TRUE(open->empty());
  // The listing does show an upload left open.
  auto probe = admin_->CreateMultipartUpload("archive", "probe");
  ASSERT_TRUE(probe);
  open = admin_->ListMultipartUploads("archive");
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].key, "probe");
  EXPECT_EQ((*open)[0].upload_id, *probe);
  auto keys = admin_->ListObjects("archive", "");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
}

}  // namespace
}  // namespace mv::uploader
