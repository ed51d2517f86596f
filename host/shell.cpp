#include "shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "settings.hpp"
#include "shell_arquivos.hpp"
#include "shell_instancia.hpp"
#include "threads.hpp"

namespace kelvora {

namespace {

constexpr int LARGURA = 980;
constexpr int ALTURA = 600;
constexpr GdkRGBA FUNDO{5 / 255.0, 11 / 255.0, 24 / 255.0, 1.0};  // #050B18
constexpr const char* CANAL = "kelvora";  // the script message handler's name


std::string texto_seguro(std::string_view s) { return utf8_com_substituicao(s); }

// The thread that runs the event loop (marked by rodar_shell); GTK and WebKit
// are only touched there.
bool no_thread_ui() { return papel_do_thread() == Papel::ui; }

// Queues `f` for the event loop. Not g_main_context_invoke: from a runtime
// thread, which has no context of its own, that runs `f` right there whenever
// the loop happens not to hold the default context.
void depois_no_thread_ui(GSourceFunc f, gpointer dados) {
  g_idle_add_full(G_PRIORITY_DEFAULT, f, dados, nullptr);
}

// Work handed to the UI thread from any thread, run in the order it was handed
// over: answers of task commands and events share one queue, so an update's last
// event reaches the page before the update's answer.
class FilaUi {
 public:
  void postar(std::function<void()> f) {
    bool agendar = false;
    {
      std::lock_guard lk(m_);
      fila_.push_back(std::move(f));
      agendar = !agendado_;
      agendado_ = true;
    }
    if (agendar) depois_no_thread_ui(&FilaUi::drenar, this);
  }

 private:
  static gboolean drenar(gpointer dados) {
    auto* self = static_cast<FilaUi*>(dados);
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lk(self->m_);
        if (self->fila_.empty()) {
          self->agendado_ = false;
          return G_SOURCE_REMOVE;
        }
        f = std::move(self->fila_.front());
        self->fila_.pop_front();
      }
      f();
    }
  }

  std::mutex m_;
  std::deque<std::function<void()>> fila_;
  bool agendado_ = false;
};

// One page call waiting for its answer. The WebKit objects are only touched on
// the UI thread, also when the last reference goes away elsewhere.
class Chamada {
 public:
  Chamada(WebKitScriptMessageReply* r, JSCContext* c)
      : resposta_(webkit_script_message_reply_ref(r)), contexto_(JSC_CONTEXT(g_object_ref(c))) {}
  Chamada(const Chamada&) = delete;
  Chamada& operator=(const Chamada&) = delete;
  ~Chamada() {
    struct Par {
      WebKitScriptMessageReply* r;
      JSCContext* c;
    };
    auto soltar = [](gpointer d) -> gboolean {
      auto* p = static_cast<Par*>(d);
      webkit_script_message_reply_unref(p->r);
      g_object_unref(p->c);
      delete p;
      return G_SOURCE_REMOVE;
    };
    auto* par = new Par{resposta_, contexto_};
    if (no_thread_ui())
      soltar(par);
    else
      depois_no_thread_ui(soltar, par);
  }

  // UI thread only.
  void responder(const Resposta& r) {
    KELVORA_REGRA_THREAD(no_thread_ui(), "answers reach the page only on the UI thread");
    if (respondida_) return;
    respondida_ = true;
    if (!r) {
      webkit_script_message_reply_return_error_message(resposta_, texto_seguro(r.error()).c_str());
      return;
    }
    // Sent as JSON text and parsed by the page's bridge: an object handed over
    // as a value loses its member order on the way, and the records' order is
    // part of what the page gets.
    const std::string json = r->dump(-1, ' ', false, JsonOrdenado::error_handler_t::replace);
    JSCValue* v = jsc_value_new_string(contexto_, json.c_str());
    webkit_script_message_reply_return_value(resposta_, v);
    g_object_unref(v);
  }

 private:
  WebKitScriptMessageReply* resposta_;
  JSCContext* contexto_;
  bool respondida_ = false;
};

struct Shell {
  Shell(App& a, Despachante d) : app(a), despachante(std::move(d)) {}

  App& app;
  Despachante despachante;
  // Never destroyed: the process ends without joining its workers.
  Runtime* rt = nullptr;
  Emissor eventos;
  std::unique_ptr<Contexto> ctx;
  FilaUi fila;

  GtkWidget* janela = nullptr;
  WebKitWebView* view = nullptr;
  bool carregada = false;
  // What the page is told in the event `janela`, so the scene can rest while
  // nobody looks: focus, minimised, and (X11 only) fully covered.
  bool focada = false;
  bool minimizada = false;
  bool coberta = false;
  bool visivel_enviado = false, focada_enviada = false, algo_enviado = false;
  // The last primary-button press on the view, kept until its release, so a
  // press on the drag mark can start a window move.
  GdkEvent* pressao = nullptr;
};

[[noreturn]] void falhar_ao_abrir(const std::string& razao) {
  std::fprintf(stderr, "erro ao abrir o launcher: %s\n", razao.c_str());
  std::fflush(nullptr);
  ::_exit(SAIDA_FALHA_JANELA);
}

// gtk_init_check gives no reason; say which display could not be opened.
std::string razao_sem_tela() {
  auto valor = [](const char* nome) -> std::string {
    const char* v = std::getenv(nome);
    return v ? v : "";
  };
  const std::string x11 = valor("DISPLAY");
  const std::string wayland = valor("WAYLAND_DISPLAY");
  if (x11.empty() && wayland.empty())
    return "nenhuma tela disponível (DISPLAY e WAYLAND_DISPLAY não estão definidas)";
  std::string r = "não foi possível abrir a tela";
  if (!wayland.empty()) r += " Wayland \"" + wayland + "\"";
  if (!wayland.empty() && !x11.empty()) r += " nem a tela";
  if (!x11.empty()) r += " X11 \"" + x11 + "\"";
  return r;
}

// ---- built-in files -------------------------------------------------------

void servir_arquivo(WebKitURISchemeRequest* pedido, gpointer) {
  const std::string_view url = webkit_uri_scheme_request_get_uri(pedido);
  if (!mesma_origem(url)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "origem desconhecida");
    webkit_uri_scheme_request_finish_error(pedido, e);
    g_error_free(e);
    return;
  }
  const ArquivoEmbutido& arquivo = arquivo_para(caminho_da_url(url));
  auto conteudo = descomprimir(arquivo.comprimido);
  if (!conteudo) {  // checked at start-up; only a damaged program gets here
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, conteudo.error().c_str());
    webkit_uri_scheme_request_finish_error(pedido, e);
    g_error_free(e);
    return;
  }
  auto* texto = new std::string(std::move(*conteudo));
  GBytes* bytes = g_bytes_new_with_free_func(texto->data(), texto->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, texto);
  GInputStream* fluxo = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resposta =
      webkit_uri_scheme_response_new(fluxo, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resposta, 200, "OK");
  const std::string tipo(tipo_conteudo(arquivo.caminho));
  webkit_uri_scheme_response_set_content_type(resposta, tipo.c_str());
  if (arquivo.caminho == "/index.html") {
    SoupMessageHeaders* cabecalhos = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(cabecalhos, "Content-Security-Policy", POLITICA_CONTEUDO);
    webkit_uri_scheme_response_set_http_headers(resposta, cabecalhos);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(pedido, resposta);
  g_object_unref(resposta);
  g_object_unref(fluxo);
  g_bytes_unref(bytes);
}

// ---- bridge ---------------------------------------------------------------

void operacao_janela(Shell& s, const std::string& acao) {
  GtkWindow* janela = GTK_WINDOW(s.janela);
  if (acao == "minimizar") {
    gtk_window_iconify(janela);
  } else if (acao == "restaurar") {
    gtk_window_deiconify(janela);
    gtk_window_present(janela);
  } else if (acao == "fechar") {
    gtk_window_close(janela);
  }
}

void comecar_arrasto(Shell& s) {
  if (!s.pressao) return;
  // The press may already be over by the time the page reports it.
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(s.view));
  GdkDevice* dispositivo = gdk_event_get_device(s.pressao);
  if (!w || !dispositivo) return;
  GdkModifierType estado{};
  gdk_window_get_device_position(w, dispositivo, nullptr, nullptr, &estado);
  if (!(estado & GDK_BUTTON1_MASK)) return;
  const auto& b = s.pressao->button;
  gtk_window_begin_move_drag(GTK_WINDOW(s.janela), static_cast<gint>(b.button), static_cast<gint>(b.x_root),
                             static_cast<gint>(b.y_root), b.time);
  gdk_event_free(s.pressao);
  s.pressao = nullptr;
}

gboolean ao_receber_mensagem(WebKitUserContentManager*, JSCValue* valor, WebKitScriptMessageReply* reply,
                             gpointer dados) {
  Shell& s = *static_cast<Shell*>(dados);
  auto chamada = std::make_shared<Chamada>(reply, jsc_value_get_context(valor));
  // Only the page of the window's own origin may call. A frame of another
  // origin cannot load (see decidir), and the top frame never leaves the origin.
  const char* uri = webkit_web_view_get_uri(s.view);
  if (!uri || !mesma_origem(uri)) {
    chamada->responder(falha("call refused: the page is not on the launcher's origin"));
    return TRUE;
  }
  Json mensagem;
  {
    gchar* json = jsc_value_to_json(valor, 0);
    mensagem = Json::parse(json ? json : "", nullptr, false);
    g_free(json);
  }
  auto texto = [&](const char* chave) -> std::string {
    auto it = mensagem.is_object() ? mensagem.find(chave) : mensagem.end();
    return mensagem.is_object() && it != mensagem.end() && it->is_string() ? it->get<std::string>() : "";
  };
  const std::string tipo = texto("tipo");
  if (tipo == "invocar") {
    const std::string nome = texto("comando");
    const Json args = mensagem.contains("args") ? mensagem["args"] : Json::object();
    Shell* sp = &s;
    s.despachante(*s.ctx, nome, args, [sp, chamada](Resposta r) mutable {
      if (no_thread_ui()) {
        chamada->responder(r);
        return;
      }
      // A task's answer: hand it to the UI thread, in order with the events.
      sp->fila.postar([c = std::move(chamada), r = std::move(r)] { c->responder(r); });
    });
  } else if (tipo == "janela") {
    chamada->responder(JsonOrdenado(nullptr));
    operacao_janela(s, texto("acao"));
  } else if (tipo == "arrastar") {
    comecar_arrasto(s);
    chamada->responder(JsonOrdenado(nullptr));
  } else {
    chamada->responder(falha("invalid bridge message"));
  }
  return TRUE;
}

// UI thread: calls every page listener of the event, in send order.
void entregar_evento(Shell& s, const std::string& nome, const std::string& payload) {
  KELVORA_REGRA_THREAD(no_thread_ui(), "events reach the page only on the UI thread");
  const std::string script = "window.__kelvoraEntregar && window.__kelvoraEntregar(" + Json(nome).dump() + ", " +
                             payload + ");";
  webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// ---- what the page may not do -----------------------------------------------

// Only the built-in page's origin, in the top frame and in any frame: not even
// about:blank, which would take the page away.
bool navegacao_permitida(const char* uri) { return uri && mesma_origem(uri); }

gboolean decidir(WebKitWebView*, WebKitPolicyDecision* decisao, WebKitPolicyDecisionType tipo, gpointer) {
  switch (tipo) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* acao = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decisao));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao));
      // The top frame stays on the built-in page; frames only on its origin.
      if (navegacao_permitida(uri))
        webkit_policy_decision_use(decisao);
      else
        webkit_policy_decision_ignore(decisao);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decisao);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decisao);
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(r));
      // Nothing is downloaded through the page.
      if (navegacao_permitida(uri) && webkit_response_policy_decision_is_mime_type_supported(r))
        webkit_policy_decision_use(decisao);
      else
        webkit_policy_decision_ignore(decisao);
      return TRUE;
    }
    default:
      webkit_policy_decision_ignore(decisao);
      return TRUE;
  }
}

GtkWidget* sem_janela_nova(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
gboolean recusar(WebKitWebView*, gpointer) { return TRUE; }
gboolean negar_permissao(WebKitWebView*, WebKitPermissionRequest* pedido, gpointer) {
  webkit_permission_request_deny(pedido);
  return TRUE;
}

// ---- start-up -------------------------------------------------------------

gboolean ao_pressionar(GtkWidget*, GdkEventButton* e, gpointer dados) {
  Shell& s = *static_cast<Shell*>(dados);
  if (e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY) {
    if (s.pressao) gdk_event_free(s.pressao);
    s.pressao = gdk_event_copy(reinterpret_cast<GdkEvent*>(e));
  }
  return FALSE;
}

gboolean ao_soltar(GtkWidget*, GdkEventButton* e, gpointer dados) {
  Shell& s = *static_cast<Shell*>(dados);
  if (e->button == GDK_BUTTON_PRIMARY && s.pressao) {
    gdk_event_free(s.pressao);
    s.pressao = nullptr;
  }
  return FALSE;
}

// UI thread: tells the page when what it may show changed (and, after a load,
// always: a fresh page knows nothing yet).
void contar_janela(Shell& s, bool sempre = false) {
  const bool visivel = !s.minimizada && !s.coberta;
  if (!sempre && s.algo_enviado && visivel == s.visivel_enviado && s.focada == s.focada_enviada) return;
  s.algo_enviado = true;
  s.visivel_enviado = visivel;
  s.focada_enviada = s.focada;
  JsonOrdenado p;
  p["visivel"] = visivel;
  p["focada"] = s.focada;
  entregar_evento(s, "janela", p.dump());
}

gboolean ao_mudar_foco(GtkWidget*, GdkEventFocus* e, gpointer dados) {
  Shell& s = *static_cast<Shell*>(dados);
  s.focada = e->in != 0;
  contar_janela(s);
  return FALSE;
}

gboolean ao_mudar_estado(GtkWidget*, GdkEventWindowState* e, gpointer dados) {
  Shell& s = *static_cast<Shell*>(dados);
  s.minimizada = (e->new_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
  if (s.minimizada) s.coberta = false;  // no visibility event comes while unmapped
  contar_janela(s);
  return FALSE;
}

// X11 tells when another window covers this one entirely.
gboolean ao_mudar_visibilidade(GtkWidget*, GdkEventVisibility* e, gpointer dados) {
  Shell& s = *static_cast<Shell*>(dados);
  s.coberta = e->state == GDK_VISIBILITY_FULLY_OBSCURED;
  contar_janela(s);
  return FALSE;
}

void ao_mudar_carga(WebKitWebView*, WebKitLoadEvent evento, gpointer dados) {
  Shell& s = *static_cast<Shell*>(dados);
  if (evento != WEBKIT_LOAD_FINISHED) return;
  s.carregada = true;
  contar_janela(s, true);
}

void ao_terminar_processo_web(WebKitWebView* view, WebKitWebProcessTerminationReason razao, gpointer dados) {
  Shell& s = *static_cast<Shell*>(dados);
  if (!s.carregada)
    falhar_ao_abrir(razao == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "o processo da página excedeu o limite de memória"
                        : "o processo da página terminou antes de mostrar a página");
  // Later on, show the page again rather than leave the window empty.
  s.carregada = false;
  webkit_web_view_load_uri(view, URL_ENTRADA);
}

// The icon built into the program (the build embeds the art's PNG; it fails
// without it).
Resultado<GdkPixbuf*> montar_icone() {
  const auto png = icone_embutido();
  GdkPixbufLoader* leitor = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* erro = nullptr;
  const bool ok = leitor && gdk_pixbuf_loader_write(leitor, png.data(), png.size(), &erro) &&
                  gdk_pixbuf_loader_close(leitor, &erro);
  std::string motivo = erro ? erro->message : "formato desconhecido";
  if (erro) g_error_free(erro);
  GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(leitor) : nullptr;
  if (p) g_object_ref(p);
  if (leitor) g_object_unref(leitor);
  if (!p) return falha("o ícone embutido não abre: " + motivo);
  if (gdk_pixbuf_get_width(p) != 32 || gdk_pixbuf_get_height(p) != 32 || !gdk_pixbuf_get_has_alpha(p)) {
    g_object_unref(p);
    return falha("o ícone embutido não é uma imagem RGBA de 32 × 32");
  }
  return p;
}

WebKitWebView* criar_view(Shell& s) {
  WebKitWebContext* contexto = webkit_web_context_get_default();
  // The page is small and local: no need for big memory caches.
  webkit_web_context_set_cache_model(contexto, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(contexto, ESQUEMA_PAGINA, servir_arquivo, &s, nullptr);

  WebKitUserContentManager* conteudo = webkit_user_content_manager_new();
  g_signal_connect(conteudo, (std::string("script-message-with-reply-received::") + CANAL).c_str(),
                   G_CALLBACK(ao_receber_mensagem), &s);
  webkit_user_content_manager_register_script_message_handler_with_reply(conteudo, CANAL, nullptr);
  const std::string padrao = std::string(ORIGEM_PAGINA) + "/*";
  const char* permitidos[] = {padrao.c_str(), nullptr};
  // The bridge's page side (ui/ponte.js), injected at document start into the
  // top frame of the page's origin, before the page's own scripts. Start-up
  // has checked that it is built in and decodes.
  const auto script_ponte = descomprimir(arquivo_para("/ponte.js").comprimido);
  WebKitUserScript* ponte =
      webkit_user_script_new(script_ponte ? script_ponte->c_str() : "", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, permitidos, nullptr);
  webkit_user_content_manager_add_script(conteudo, ponte);
  webkit_user_script_unref(ponte);

  // No compositing: without a GPU every composited frame is a full software GL
  // pass over the whole window, and the compositor's buffers cost tens of
  // megabytes; drawn directly, the page costs about a third less CPU on its
  // animated screen. Backdrop filters are not drawn this way, so the page
  // uses none.
  WebKitSettings* ajustes = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-fullscreen", FALSE,
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto,
                                            "user-content-manager", conteudo, "settings", ajustes, nullptr));
  g_object_unref(conteudo);
  g_object_unref(ajustes);
  if (!view) return nullptr;
  webkit_web_view_set_background_color(view, &FUNDO);

  g_signal_connect(view, "decide-policy", G_CALLBACK(decidir), &s);
  g_signal_connect(view, "create", G_CALLBACK(sem_janela_nova), &s);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(recusar), &s);
  g_signal_connect(view, "permission-request", G_CALLBACK(negar_permissao), &s);
  g_signal_connect(view, "load-changed", G_CALLBACK(ao_mudar_carga), &s);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(ao_terminar_processo_web), &s);
  g_signal_connect(view, "button-press-event", G_CALLBACK(ao_pressionar), &s);
  g_signal_connect(view, "button-release-event", G_CALLBACK(ao_soltar), &s);
  return view;
}

}  // namespace

int rodar_shell(App& app, Despachante despachante) {
  // The built-in configuration first: a program built without its page cannot run.
  if (auto r = conferir_arquivos(); !r) {
    std::fprintf(stderr, "configuração embutida do launcher inválida: %s\n", r.error().c_str());
    return SAIDA_FALHA_JANELA;
  }
  auto icone = montar_icone();
  if (!icone) {
    std::fprintf(stderr, "configuração embutida do launcher inválida: %s\n", icone.error().c_str());
    return SAIDA_FALHA_JANELA;
  }

  // The window class follows the desktop entry; web data lives apart from the
  // launcher's own data folder.
  g_set_prgname(ID_APLICACAO);
  g_set_application_name(NOME_PRODUTO);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "erro ao abrir o launcher: %s\n", razao_sem_tela().c_str());
    return SAIDA_FALHA_JANELA;
  }
  gdk_set_program_class("kelvora");  // after init, which sets its own
  if (auto saida = tomar_instancia()) return *saida;

  marcar_thread(Papel::ui);
  auto* s = new Shell(app, std::move(despachante));  // lives until the process ends
  s->rt = new Runtime();
  s->eventos = Emissor([s](const std::string& nome, std::string payload) {
    s->fila.postar([s, nome, payload = std::move(payload)] { entregar_evento(*s, nome, payload); });
  });
  s->ctx = std::make_unique<Contexto>(Contexto{s->app, *s->rt, s->eventos});

  GtkWidget* janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s->janela = janela;
  gtk_widget_set_name(janela, "main");
  gtk_window_set_title(GTK_WINDOW(janela), NOME_PRODUTO);
  gtk_window_set_default_size(GTK_WINDOW(janela), LARGURA, ALTURA);
  gtk_window_set_resizable(GTK_WINDOW(janela), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(janela), FALSE);
  gtk_window_set_position(GTK_WINDOW(janela), GTK_WIN_POS_CENTER);
  gtk_window_set_icon(GTK_WINDOW(janela), *icone);
  g_object_unref(*icone);

  // The window's own background, so nothing white shows before the page paints.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #050B18; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  s->view = criar_view(*s);
  if (!s->view) {
    std::fprintf(stderr, "erro ao abrir o launcher: a visualização da página não pôde ser criada\n");
    return SAIDA_FALHA_JANELA;
  }
  gtk_container_add(GTK_CONTAINER(janela), GTK_WIDGET(s->view));
  g_signal_connect(janela, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  atender_instancias(GTK_WINDOW(janela));
  gtk_widget_add_events(janela, GDK_FOCUS_CHANGE_MASK | GDK_STRUCTURE_MASK | GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(janela, "focus-in-event", G_CALLBACK(ao_mudar_foco), s);
  g_signal_connect(janela, "focus-out-event", G_CALLBACK(ao_mudar_foco), s);
  g_signal_connect(janela, "window-state-event", G_CALLBACK(ao_mudar_estado), s);
  g_signal_connect(janela, "visibility-notify-event", G_CALLBACK(ao_mudar_visibilidade), s);

  webkit_web_view_load_uri(s->view, URL_ENTRADA);
  gtk_widget_show_all(janela);
  gtk_window_present(GTK_WINDOW(janela));
  gtk_main();
  return 0;
}

}  // namespace kelvora
