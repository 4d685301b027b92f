// Prints the compiled contract: every service's full method names with their HTTP bindings,
// and every message's fields with numbers, labels, types and JSON names. For reviewing the
// .proto files against the contract's tables.
#include <google/protobuf/descriptor.h>

#include <iostream>

#include "orbelin/v1/paas.pb.h"
#include "orbelinsdk/client.h"

int main(int argc, char** argv) {
  using google::protobuf::FieldDescriptor;
  // The stubs link the service files; the PaaS file has none, so touch one of its messages.
  (void)orbelinsdk::Client::Dial("127.0.0.1:1", {});
  (void)orbelin::v1::PaasApp::descriptor();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (int a = 1; a < argc; ++a) {
    const auto* file = pool->FindFileByName(argv[a]);
    if (file == nullptr) {
      std::cerr << "not compiled in: " << argv[a] << "\n";
      return 1;
    }
    std::cout << "file " << file->name() << "\n";
    for (int i = 0; i < file->dependency_count(); ++i) {
      std::cout << "  import " << file->dependency(i)->name() << "\n";
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const auto* e = file->enum_type(i);
      std::cout << "enum " << e->name() << "\n";
      for (int j = 0; j < e->value_count(); ++j) {
        std::cout << "  " << e->value(j)->name() << " = " << e->value(j)->number() << "\n";
      }
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* m = file->message_type(i);
      std::cout << "message " << m->name() << "\n";
      for (int j = 0; j < m->field_count(); ++j) {
        const auto* f = m->field(j);
        std::string type = f->type() == FieldDescriptor::TYPE_MESSAGE
                               ? f->message_type()->full_name()
                           : f->type() == FieldDescriptor::TYPE_ENUM ? f->enum_type()->full_name()
                                                                     : f->type_name();
        std::string label = f->is_map()                 ? "map"
                            : f->is_repeated()          ? "repeated"
                            : f->has_optional_keyword() ? "optional"
                                                        : "";
        std::cout << "  " << f->number() << " " << f->name() << " " << type << " " << label << " "
                  << f->json_name() << "\n";
      }
    }
    for (int i = 0; i < file->service_count(); ++i) {
      const auto* s = file->service(i);
      for (int j = 0; j < s->method_count(); ++j) {
        const auto* m = s->method(j);
        std::string opts = m->options().ShortDebugString();
        std::cout << "rpc /" << s->full_name() << "/" << m->name() << " " << m->input_type()->name()
                  << " -> " << m->output_type()->name() << " " << opts << "\n";
      }
    }
  }
  return 0;
}
