#include "api/mappers/mappers.h"

#include <gtest/gtest.h>

namespace brisol::mappers {
namespace {

TEST(Mappers, OnvifAddressFromADevice) {
  struct Case {
    std::optional<std::string> host;
    std::optional<int64_t> port;
    std::optional<std::string> path;
    std::string url;
    std::string want_host, want_port, want_path;
  } cases[] = {
      {"10.0.0.5", {}, {}, "rtsp://10.0.0.5/stream1", "10.0.0.5", "554", "/stream1"},
      {{}, {}, {}, "https://192.168.1.20:8443/onvif/device_service", "192.168.1.20", "8443", "/onvif/device_service"},
      {{}, {}, {}, "http://192.168.1.20", "192.168.1.20", "80", ""},
      {"10.0.0.9", 0, "/onvif/device_service", "", "10.0.0.9", "80", "/onvif/device_service"},
      {{}, {}, {}, "rtsps://cam.example/live", "cam.example", "443", "/live"},
  };
  for (const auto& tc : cases) {
    dtos::DeviceDTO d;
    d.Host = tc.host;
    d.Port = tc.port;
    d.Path = tc.path;
    d.URL = tc.url;
    d.SerialNumber = "SN-1";
    d.Password = "pw";
    auto o = ToOnvifDeviceDTO(d);
    ASSERT_TRUE(o) << tc.url;
    EXPECT_EQ(o->Hostname, tc.want_host) << tc.url;
    EXPECT_EQ(o->Port, tc.want_port) << tc.url;
    EXPECT_EQ(o->Path, tc.want_path) << tc.url;
    EXPECT_EQ(o->SerialNumber, "");
    EXPECT_EQ(o->Password, "pw");
  }
  for (const char* url : {"", "::not a url"}) {
    dtos::DeviceDTO d;
    d.URL = url;
    auto o = ToOnvifDeviceDTO(d);
    ASSERT_FALSE(o) << url;
    EXPECT_EQ(o.error().Message(), "hostname is required for onvif devices");
  }
}

TEST(Mappers, GroupsDevicesAndUsers) {
  auto layout = ToGroupModel("g1", "  Garden \t", "tree", "iconGreenLight", true, {"a", "", "b", "a"});
  EXPECT_EQ(layout.Name, "Garden");
  ASSERT_TRUE(layout.Channels);
  ASSERT_EQ(layout.Channels->size(), 2u);
  EXPECT_EQ((*layout.Channels)[0].ID, "a");
  EXPECT_EQ((*layout.Channels)[1].ID, "b");

  EXPECT_FALSE(ToDeviceModel(dtos::DeviceDTO{}));
  dtos::DeviceDTO named;
  named.Name = "only a name";
  EXPECT_TRUE(ToDeviceModel(named));
  // The password goes from a request to the store, never back.
  dtos::DeviceDTO with_password;
  with_password.ID = "d";
  with_password.Password = "pw";
  auto model = ToDeviceModel(with_password);
  EXPECT_EQ(model->Password.value_or(""), "pw");
  EXPECT_FALSE(ToDeviceDTO(*model).Password);

  models::User u;
  u.Storage.LimitMB = 1024;
  const std::string user = dtos::Encode(ToUserDTO(u));
  EXPECT_NE(user.find(R"("storage":{"limitMB":1024})"), std::string::npos) << user;
  EXPECT_EQ(dtos::Encode(ToUserDTO(models::User{})).find("storage"), std::string::npos);
}

}  // namespace
}  // namespace brisol::mappers
