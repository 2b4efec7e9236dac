// Writes the client stubs of the protocol files: one header per file with one
// class per service (named after it with "Client" appended), one method per
// rpc in file order, and the method paths "/<package>.<Service>/<Method>".
//
// Usage: apiclient_stubgen <descriptor set> <output dir> <proto file>...
// The descriptor set must include the imports (protoc --include_imports).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace pb = google::protobuf;

// "api.Response" -> "::api::Response"; nested "a.B.C" -> "::a::B_C".
std::string CppType(const pb::Descriptor* message) {
  std::string name = message->name();
  for (const pb::Descriptor* outer = message->containing_type(); outer; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  std::string ns;
  std::stringstream parts(message->file()->package());
  for (std::string part; std::getline(parts, part, '.');) ns += "::" + part;
  return ns + "::" + name;
}

std::string StubHeader(const pb::FileDescriptor* file) {
  std::ostringstream out;
  const std::string base = file->name().substr(0, file->name().size() - std::string(".proto").size());
  out << "// Generated from " << file->name() << " by apiclient_stubgen: the client stubs. Do not edit.\n"
      << "#pragma once\n\n"
      << "#include \"apiclient/proto/stub.h\"\n"
      << "#include \"" << base << ".pb.h\"\n\n";
  std::string ns;
  std::stringstream parts(file->package());
  for (std::string part; std::getline(parts, part, '.');) ns += (ns.empty() ? "" : "::") + part;
  out << "namespace " << ns << " {\n";
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file->service(s);
    const std::string cls = service->name() + "Client";
    out << "\nclass " << cls << " {\n public:\n"
        << "  static constexpr const char* kServiceName = \"" << service->full_name() << "\";\n";
    for (int m = 0; m < service->method_count(); ++m) {
      const pb::MethodDescriptor* method = service->method(m);
      out << "  static constexpr const char* k" << method->name() << "Path = \"/" << service->full_name() << "/"
          << method->name() << "\";\n";
    }
    out << "\n  explicit " << cls << "(::apiclient::proto::Channel channel) : channel_(std::move(channel)) {}\n\n";
    for (int m = 0; m < service->method_count(); ++m) {
      const pb::MethodDescriptor* method = service->method(m);
      const std::string in = CppType(method->input_type());
      const std::string outt = CppType(method->output_type());
      const std::string path = "k" + method->name() + "Path";
      if (!method->client_streaming() && !method->server_streaming()) {
        out << "  " << outt << " " << method->name() << "(::grpc::ClientContext& context, const " << in
            << "& request) const {\n"
            << "    return ::apiclient::proto::CallUnary<" << outt << ">(channel_, " << path
            << ", context, request);\n  }\n";
      } else if (method->client_streaming() && method->server_streaming()) {
        out << "  // The stream's requests come from the service: the client sends " << method->input_type()->name()
            << " and receives " << method->output_type()->name() << ".\n"
            << "  std::unique_ptr<::apiclient::proto::ClientReaderWriter<" << in << ", " << outt << ">> "
            << method->name() << "(::grpc::ClientContext& context) const {\n"
            << "    return ::apiclient::proto::OpenBidi<" << in << ", " << outt << ">(channel_, " << path
            << ", context);\n  }\n";
      } else if (method->client_streaming()) {
        out << "  std::unique_ptr<::apiclient::proto::ClientWriter<" << in << ", " << outt << ">> "
            << method->name() << "(::grpc::ClientContext& context) const {\n"
            << "    return ::apiclient::proto::OpenClientStream<" << in << ", " << outt << ">(channel_, " << path
            << ", context);\n  }\n";
      } else {
        out << "  std::unique_ptr<::apiclient::proto::ClientReader<" << outt << ">> " << method->name()
            << "(::grpc::ClientContext& context, const " << in << "& request) const {\n"
            << "    return ::apiclient::proto::OpenServerStream<" << outt << ">(channel_, " << path
            << ", context, request);\n  }\n";
      }
    }
    out << "\n private:\n  ::apiclient::proto::Channel channel_;\n};\n";
  }
  out << "\n}  // namespace " << ns << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: apiclient_stubgen <descriptor set> <output dir> <proto file>...\n";
    return 2;
  }
  pb::FileDescriptorSet set;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in || !set.ParseFromIstream(&in)) {
    std::cerr << "apiclient_stubgen: cannot read " << argv[1] << "\n";
    return 1;
  }
  pb::DescriptorPool pool;
  for (const auto& file : set.file()) {
    if (!pool.BuildFile(file)) {
      std::cerr << "apiclient_stubgen: cannot build " << file.name() << "\n";
      return 1;
    }
  }
  const std::filesystem::path out_dir = argv[2];
  for (int i = 3; i < argc; ++i) {
    const pb::FileDescriptor* file = pool.FindFileByName(argv[i]);
    if (!file) {
      std::cerr << "apiclient_stubgen: " << argv[i] << " is not in the descriptor set\n";
      return 1;
    }
    std::filesystem::path target = out_dir / file->name();
    target.replace_extension(".stubs.h");
    std::filesystem::create_directories(target.parent_path());
    const std::string text = StubHeader(file);
    // Leave an unchanged header alone, so its users are not rebuilt.
    std::ifstream old(target, std::ios::binary);
    std::string before((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (before == text) continue;
    std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
  }
  return 0;
}
