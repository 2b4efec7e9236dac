// The service configuration record: the framework's sections, found under the
// key `App` of the program's configuration. Keys are the member names; the
// loader matches them in any case. The platform API client's `API` section
// sits under `App` too, but the program's record adds it
// (internal/app/config): the framework does not depend on the client.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "service/etcd/config.h"
#include "service/gormdb/config.h"
#include "service/init/auther/config.h"
#include "service/json/record.h"
#include "service/logger/config.h"
#include "service/mq/config.h"
#include "service/redisdb/config.h"
#include "service/tr/config.h"
#include "service/web/middleware/config.h"

namespace service::config {

using TextMap = std::map<std::string, std::string>;
using TextList = std::vector<std::string>;

// Sections kept beside their owners, under their names here too.
using JWTAuth = init::auther::JWTAuth;
using CORS = web::middleware::CORS;
using GZIP = web::middleware::GZIP;
using RateLimiter = web::middleware::RateLimiter;
using Trace = tr::Trace;

// The HTTP half of Server, found at App.Server.HTTP. A member the loader does not set keeps its
// initializer, so an absent section leaves empty texts and zeros.
struct HTTP {
  std::string Host;
  std::int64_t Port = 0;
  std::uint64_t Timeout = 0;  // seconds of a request's deadline; 0: none
  std::string CertFile;
  std::string KeyFile;
  std::int64_t ShutdownTimeout = 0;
  std::int64_t MaxContentLength = 0;
  std::int64_t MaxLoggerLength = 0;
  // Bytes of the query a websocket client sends as its first frame; a longer
  // one is refused with the "query" error frame. 0: 1 MiB.
  std::int64_t MaxWebsocketQueryLength = 0;

  // Pairs members with their configuration keys. The list is kept by hand: a new member needs its
  // own entry, as nothing in the language ties the tuple to the declarations above. It is static,
  // so the pairs can be had without a record.
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(HTTP, Host, "Host"), JSON_FIELD(HTTP, Port, "Port"),
                           JSON_FIELD(HTTP, Timeout, "Timeout"), JSON_FIELD(HTTP, CertFile, "CertFile"),
                           JSON_FIELD(HTTP, KeyFile, "KeyFile"), JSON_FIELD(HTTP, ShutdownTimeout, "ShutdownTimeout"),
                           JSON_FIELD(HTTP, MaxContentLength, "MaxContentLength"),
                           JSON_FIELD(HTTP, MaxLoggerLength, "MaxLoggerLength"),
                           JSON_FIELD(HTTP, MaxWebsocketQueryLength, "MaxWebsocketQueryLength"));
  }
};

// The gRPC half of Server, at App.Server.GRPC, with its own Host and Port beside those of HTTP.
struct GRPC {
  std::string Host;
  std::int64_t Port = 0;
  // Signed, while the Timeout of HTTP is unsigned; code that compares the two has to convert one
  // of them first.
  std::int64_t Timeout = 0;  // seconds
  // A value of 4 stands for 4 * 1,048,576 = 4,194,304 bytes. Zero does not lift the limit; it
  // stands for 104,857,600 bytes.
  std::int64_t Limit = 0;    // MiB; 0 means 100

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(GRPC, Host, "Host"), JSON_FIELD(GRPC, Port, "Port"),
                           JSON_FIELD(GRPC, Timeout, "Timeout"), JSON_FIELD(GRPC, Limit, "Limit"));
  }
};

// Holds both halves by value, so HTTP and GRPC must be declared above it. The nesting shows in the
// keys: the HTTP port is App.Server.HTTP.Port.
struct Server {
  // An ordered map: a name occurs once, and iteration goes by sorted name, not by the order in the
  // configuration.
  TextMap Metadata;  // registration metadata
  // The type is written with config:: because the member has the same name. A bare HTTP would
  // change its meaning inside the struct, which C++ does not allow.
  config::HTTP HTTP;
  config::GRPC GRPC;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Server, Metadata, "Metadata"), JSON_FIELD(Server, HTTP, "HTTP"),
                           JSON_FIELD(Server, GRPC, "GRPC"));
  }
};

// An extra registration of the service.
struct Endpoint {
  // Separate from the Metadata of Server; nothing in this record merges the two.
  TextMap Metadata;
  std::string Host;
  // Both ports belong to the one Host above, and the section is flat: the keys are HttpPort and
  // GrpcPort, not nested sections as in Server.
  std::int64_t HttpPort = 0;
  std::int64_t GrpcPort = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Endpoint, Metadata, "Metadata"), JSON_FIELD(Endpoint, Host, "Host"),
                           JSON_FIELD(Endpoint, HttpPort, "HttpPort"), JSON_FIELD(Endpoint, GrpcPort, "GrpcPort"));
  }
};

// A section of its own around a single name, so the key is App.Root.UserName.
struct Root {
  std::string UserName;  // the administrator

  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(Root, UserName, "UserName")); }
};

// Has its own Host and Port, independent of those under Server.
struct Pprof {
  // Off unless the configuration sets it, since the initializer is false.
  bool Enable = false;
  std::string Prefix;
  std::string Host;
  std::int64_t Port = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Pprof, Enable, "Enable"), JSON_FIELD(Pprof, Prefix, "Prefix"),
                           JSON_FIELD(Pprof, Host, "Host"), JSON_FIELD(Pprof, Port, "Port"));
  }
};

// ---- sections carried for the platform's other services; nothing here reads them

struct Captcha {
  // Plain text rather than an enumeration, so the type accepts any spelling and leaves its meaning
  // to the reader of the section.
  std::string Store;
  std::int64_t Length = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t RedisDB = 0;
  std::string RedisPrefix;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Captcha, Store, "Store"), JSON_FIELD(Captcha, Length, "Length"),
                           JSON_FIELD(Captcha, Width, "Width"), JSON_FIELD(Captcha, Height, "Height"),
                           JSON_FIELD(Captcha, RedisDB, "RedisDB"), JSON_FIELD(Captcha, RedisPrefix, "RedisPrefix"));
  }
};

// The three switches start as false, so an absent section leaves them off.
struct Casbin {
  bool Enable = false;
  bool Debug = false;
  std::string Model;
  bool AutoLoad = false;
  // The key below has the same spelling as this member. Changing the key would leave this value at
  // 0 for configurations that still use the present one.
  std::int64_t AutoLoadInternal = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Casbin, Enable, "Enable"), JSON_FIELD(Casbin, Debug, "Debug"),
                           JSON_FIELD(Casbin, Model, "Model"), JSON_FIELD(Casbin, AutoLoad, "AutoLoad"),
                           JSON_FIELD(Casbin, AutoLoadInternal, "AutoLoadInternal"));
  }
};

// An address in two parts, Host and Port, where Influx, TDengine and Operation keep theirs in one
// text.
struct Flow {
  std::string Host;
  std::int64_t Port = 0;
  std::int64_t WriteTimeout = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Flow, Host, "Host"), JSON_FIELD(Flow, Port, "Port"),
                           JSON_FIELD(Flow, WriteTimeout, "WriteTimeout"));
  }
};

// Nested in FileServer, so its keys lie under App.FileServer.MinioConfig; it must stay declared
// above that struct, which holds it by value.
struct MinioConfig {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  // The last letter is a lower-case l in member and key alike. Since the loader ignores case, a
  // configuration that writes UseSSL still reaches it.
  bool UseSSl = false;
  std::int64_t ExpireIn = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(MinioConfig, Endpoint, "Endpoint"),
                           JSON_FIELD(MinioConfig, AccessKeyID, "AccessKeyID"),
                           JSON_FIELD(MinioConfig, SecretAccessKey, "SecretAccessKey"),
                           JSON_FIELD(MinioConfig, UseSSl, "UseSSl"), JSON_FIELD(MinioConfig, ExpireIn, "ExpireIn"));
  }
};

// The section and one of its texts share a name: App.FileServer is this record,
// App.FileServer.FileServer the text in it.
struct FileServer {
  std::string FileServerType;
  // A data member may bear the name of its struct only while the struct declares no constructor;
  // adding one to FileServer would stop it compiling.
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;
  // Qualified for the same reason as the members of Server: type and member share a name.
  config::MinioConfig MinioConfig;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(FileServer, FileServerType, "FileServerType"),
                           JSON_FIELD(FileServer, FileServer, "FileServer"),
                           JSON_FIELD(FileServer, MediaLibraryPath, "MediaLibraryPath"),
                           JSON_FIELD(FileServer, SystemDefaultMediaLibrary, "SystemDefaultMediaLibrary"),
                           JSON_FIELD(FileServer, SystemDefaultMediaLibraryMod, "SystemDefaultMediaLibraryMod"),
                           JSON_FIELD(FileServer, UserFilesPath, "UserFilesPath"),
                           JSON_FIELD(FileServer, MinioConfig, "MinioConfig"));
  }
};

// Independent of Influx2 below: the two share no member, so a login set here does not carry over
// to the other.
struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string HttpAddr;
  std::string Username;
  std::string Password;
  bool Sharding = false;
  std::string CreateDatabaseSql;
  std::string RetentionPolicy;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Influx, Protocol, "Protocol"), JSON_FIELD(Influx, Addr, "Addr"),
                           JSON_FIELD(Influx, HttpAddr, "HttpAddr"), JSON_FIELD(Influx, Username, "Username"),
                           JSON_FIELD(Influx, Password, "Password"), JSON_FIELD(Influx, Sharding, "Sharding"),
                           JSON_FIELD(Influx, CreateDatabaseSql, "CreateDatabaseSql"),
                           JSON_FIELD(Influx, RetentionPolicy, "RetentionPolicy"));
  }
};

// Has an organisation, a bucket and a token, where Influx has a retention policy and a statement
// to create the database. Username and Password stand beside the token, and nothing here makes the
// two ways exclude each other.
struct Influx2 {
  std::string Addr;
  std::string Token;
  std::string Org;
  std::string Bucket;
  std::string Username;
  std::string Password;
  bool UseGZip = false;
  // This and MaxRetries are unsigned, while the connection counts and timeouts below are signed.
  std::uint64_t LogLevel = 0;
  std::uint64_t MaxRetries = 0;
  std::int64_t MaxIdleConns = 0;
  std::int64_t MaxIdleConnsPerHost = 0;
  std::int64_t IdleConnTimeout = 0;
  std::int64_t DialTimeout = 0;
  std::int64_t TLSHandshakeTimeout = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(Influx2, Addr, "Addr"), JSON_FIELD(Influx2, Token, "Token"), JSON_FIELD(Influx2, Org, "Org"),
        JSON_FIELD(Influx2, Bucket, "Bucket"), JSON_FIELD(Influx2, Username, "Username"),
        JSON_FIELD(Influx2, Password, "Password"), JSON_FIELD(Influx2, UseGZip, "UseGZip"),
        JSON_FIELD(Influx2, LogLevel, "LogLevel"), JSON_FIELD(Influx2, MaxRetries, "MaxRetries"),
        JSON_FIELD(Influx2, MaxIdleConns, "MaxIdleConns"), JSON_FIELD(Influx2, MaxIdleConnsPerHost, "MaxIdleConnsPerHost"),
        JSON_FIELD(Influx2, IdleConnTimeout, "IdleConnTimeout"), JSON_FIELD(Influx2, DialTimeout, "DialTimeout"),
        JSON_FIELD(Influx2, TLSHandshakeTimeout, "TLSHandshakeTimeout"));
  }
};

// The driver is picked by name as text; this record does not check it.
struct TDengine {
  std::string DriverName;
  std::string Addr;
  std::int64_t WriteBatchSize = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(TDengine, DriverName, "DriverName"), JSON_FIELD(TDengine, Addr, "Addr"),
                           JSON_FIELD(TDengine, WriteBatchSize, "WriteBatchSize"));
  }
};

struct Cassandra {
  // A list, where the other stores here have a single address text; an absent key leaves it empty.
  TextList Addrs;
  std::string Username;
  std::string Password;
  std::string Consistency;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Cassandra, Addrs, "Addrs"), JSON_FIELD(Cassandra, Username, "Username"),
                           JSON_FIELD(Cassandra, Password, "Password"),
                           JSON_FIELD(Cassandra, Consistency, "Consistency"));
  }
};

// Groups the settings of the time-series stores. The four sections are held side by side whatever
// DBType says, so choosing the matching one is left to the reader of the record.
struct TSDB {
  std::string DBType;
  std::string DBName;
  std::int64_t Timeout = 0;
  std::int64_t MaxConn = 0;
  // The four stores are held by value and so are declared above. A nested key reads, for example,
  // App.TSDB.Influx2.Bucket.
  config::Influx Influx;
  config::Influx2 Influx2;
  config::TDengine TDengine;
  config::Cassandra Cassandra;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(TSDB, DBType, "DBType"), JSON_FIELD(TSDB, DBName, "DBName"),
                           JSON_FIELD(TSDB, Timeout, "Timeout"), JSON_FIELD(TSDB, MaxConn, "MaxConn"),
                           JSON_FIELD(TSDB, Influx, "Influx"), JSON_FIELD(TSDB, Influx2, "Influx2"),
                           JSON_FIELD(TSDB, TDengine, "TDengine"), JSON_FIELD(TSDB, Cassandra, "Cassandra"));
  }
};

// The key is Address, not Addr as in the stores above; the loader forgives a difference in case,
// not a shortened name.
struct Operation {
  std::string Address;
  std::int64_t Timeout = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Operation, Address, "Address"), JSON_FIELD(Operation, Timeout, "Timeout"));
  }
};

// ---- the service record

struct Config {
  std::string Version;     // framework version; start-up sets "4.0"
  std::string ServerName;  // discovery, tracing and logger service name; required
  std::string RunMode;     // "debug", "release" or "test"; empty means "debug"
  // Not to be confused with Etcd below: this is one text, that is a section, and their keys differ
  // by more than case.
  std::string EtcdConfig;  // etcd key prefix of the configuration documents
  etcd::Config Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  logger::Config Log;
  gormdb::DBConfig Gorm;
  // An alias declared at the top of the namespace; the type itself belongs to the auther code. The
  // qualified name again keeps it apart from the member.
  config::JWTAuth JWTAuth;
  redisdb::Redis Redis;
  config::Server Server;
  // Empty by default, which means no registrations beyond the service's own.
  std::vector<Endpoint> Endpoints;
  std::string LocaleDir;
  config::Root Root;
  config::CORS CORS;
  config::GZIP GZIP;
  config::RateLimiter RateLimiter;
  mq::Config MQ;
  config::Pprof Pprof;
  config::Trace Trace;
  std::string Platform;
  // From here down to Operation come the sections carried for other services; they are loaded with
  // the rest, though nothing here reads them.
  config::Captcha Captcha;
  config::Casbin Casbin;
  config::Flow Flow;
  config::FileServer FileServer;
  config::TSDB TSDB;
  config::Operation Operation;

  // Lists the 28 members in their declared order. Because the loader matches keys in any case, two
  // keys of one record must differ by more than case. Sections that have their own JsonFields
  // describe their inner keys themselves, so a change inside HTTP, for example, needs no change
  // here.
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(Config, Version, "Version"), JSON_FIELD(Config, ServerName, "ServerName"),
        JSON_FIELD(Config, RunMode, "RunMode"), JSON_FIELD(Config, EtcdConfig, "EtcdConfig"),
        JSON_FIELD(Config, Etcd, "Etcd"), JSON_FIELD(Config, PrintConfig, "PrintConfig"),
        JSON_FIELD(Config, Swagger, "Swagger"), JSON_FIELD(Config, Log, "Log"), JSON_FIELD(Config, Gorm, "Gorm"),
        JSON_FIELD(Config, JWTAuth, "JWTAuth"), JSON_FIELD(Config, Redis, "Redis"),
        JSON_FIELD(Config, Server, "Server"), JSON_FIELD(Config, Endpoints, "Endpoints"),
        JSON_FIELD(Config, LocaleDir, "LocaleDir"), JSON_FIELD(Config, Root, "Root"),
        JSON_FIELD(Config, CORS, "CORS"), JSON_FIELD(Config, GZIP, "GZIP"),
        JSON_FIELD(Config, RateLimiter, "RateLimiter"), JSON_FIELD(Config, MQ, "MQ"),
        JSON_FIELD(Config, Pprof, "Pprof"), JSON_FIELD(Config, Trace, "Trace"),
        JSON_FIELD(Config, Platform, "Platform"), JSON_FIELD(Config, Captcha, "Captcha"),
        JSON_FIELD(Config, Casbin, "Casbin"), JSON_FIELD(Config, Flow, "Flow"),
        JSON_FIELD(Config, FileServer, "FileServer"), JSON_FIELD(Config, TSDB, "TSDB"),
        JSON_FIELD(Config, Operation, "Operation"));
  }
};

}  // namespace service::config
