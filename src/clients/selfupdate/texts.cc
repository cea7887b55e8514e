#include "clients/selfupdate/texts.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "clients/selfupdate/service.h"

namespace kiv::clients::selfupdate {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

const std::map<std::string, Table, std::less<>>& Tables() {
  static const std::map<std::string, Table, std::less<>> tables = {
      {"en",
       {{"updates", "Updates"},
        {"checking", "Checking for updates…"},
        {"bootstrap", "Install the signed managed bootstrap to enable updates."},
        {"version", "Installed version: %s"},
        {"offered", "Offered version (verification pending): %s"},
        {"staged", "Verified version: %s"},
        {"download", "Downloading %s — %d%%"},
        {"check", "Check for updates"},
        {"details", "Update details…"},
        {"restart", "Restart to update"},
        {"later", "Later"},
        {"close", "Close"},
        {"confirm",
         "Restart now to install the verified update? Save your work first. Your data and pairings stay in place. "
         "Sessions and tasks will not resume automatically."},
        {"busy", "Finish all sessions, tasks, transfers, pairing and sign-in before restarting. Try again when idle."},
        {"ready",
         "The complete package passed signature and hash verification. Choose Restart to update when you are ready."},
        {"failed",
         "The update could not be completed. Your installed app remains available. Unlock the vault and retry the "
         "check if needed."},
        {"no-update", "The update endpoint currently offers no update."},
        {"idle", "Ready to check for updates."},
        {"restarting", "Restarting to install the update…"},
        {"health", "Checking the update locally…"},
        {"recovered", "The update failed. The verified previous version was restored; your data was preserved."},
        {"repair", "The installation needs verified manual repair. Your data has been preserved."},
        {"updated", "The update was installed successfully."}}},
      {"de",
       {{"updates", "Updates"},
        {"checking", "Suche nach Updates…"},
        {"bootstrap", "Installieren Sie den signierten verwalteten Bootstrap, um Updates zu aktivieren."},
        {"version", "Installierte Version: %s"},
        {"offered", "Angebotene Version (Prüfung ausstehend): %s"},
        {"staged", "Geprüfte Version: %s"},
        {"download", "Lade %s herunter — %d%%"},
        {"check", "Nach Updates suchen"},
        {"details", "Update-Details…"},
        {"restart", "Neu starten und aktualisieren"},
        {"later", "Später"},
        {"close", "Schließen"},
        {"confirm",
         "Jetzt neu starten, um das geprüfte Update zu installieren? Sichern Sie zuerst Ihre Arbeit. Ihre Daten und "
         "Kopplungen bleiben erhalten. Sitzungen und Aufgaben werden nicht automatisch fortgesetzt."},
        {"busy",
         "Beenden Sie vor dem Neustart alle Sitzungen, Aufgaben, Übertragungen, Kopplungen und Anmeldungen. Versuchen "
         "Sie es erneut, wenn nichts mehr läuft."},
        {"ready",
         "Das vollständige Paket hat die Signatur- und Hash-Prüfung bestanden. Wählen Sie „Neu starten und "
         "aktualisieren“, wenn Sie bereit sind."},
        {"failed",
         "Das Update konnte nicht abgeschlossen werden. Ihre installierte App bleibt verfügbar. Entsperren Sie den "
         "Tresor und wiederholen Sie die Suche bei Bedarf."},
        {"no-update", "Der Update-Endpunkt bietet derzeit kein Update an."},
        {"idle", "Bereit zur Suche nach Updates."},
        {"restarting", "Neustart zur Installation des Updates…"},
        {"health", "Das Update wird lokal geprüft…"},
        {"recovered",
         "Das Update ist fehlgeschlagen. Die geprüfte vorherige Version wurde wiederhergestellt; Ihre Daten blieben "
         "erhalten."},
        {"repair", "Die Installation muss geprüft manuell repariert werden. Ihre Daten blieben erhalten."},
        {"updated", "Das Update wurde erfolgreich installiert."}}},
      {"es",
       {{"updates", "Actualizaciones"},
        {"checking", "Buscando actualizaciones…"},
        {"bootstrap", "Instale el arranque administrado firmado para habilitar las actualizaciones."},
        {"version", "Versión instalada: %s"},
        {"offered", "Versión ofrecida (verificación pendiente): %s"},
        {"staged", "Versión verificada: %s"},
        {"download", "Descargando %s — %d%%"},
        {"check", "Buscar actualizaciones"},
        {"details", "Detalles de la actualización…"},
        {"restart", "Reiniciar para actualizar"},
        {"later", "Más tarde"},
        {"close", "Cerrar"},
        {"confirm",
         "¿Reiniciar ahora para instalar la actualización verificada? Guarde primero su trabajo. Sus datos y "
         "emparejamientos se conservan. Las sesiones y tareas no se reanudarán automáticamente."},
        {"busy",
         "Termine todas las sesiones, tareas, transferencias, emparejamientos e inicios de sesión antes de reiniciar. "
         "Vuelva a intentarlo cuando no haya actividad."},
        {"ready",
         "El paquete completo superó la verificación de firma y hash. Elija Reiniciar para actualizar cuando esté "
         "listo."},
        {"failed",
         "No se pudo completar la actualización. Su aplicación instalada sigue disponible. Desbloquee el almacén y "
         "repita la búsqueda si es necesario."},
        {"no-update", "El servicio de actualizaciones no ofrece ninguna actualización por ahora."},
        {"idle", "Listo para buscar actualizaciones."},
        {"restarting", "Reiniciando para instalar la actualización…"},
        {"health", "Comprobando la actualización localmente…"},
        {"recovered",
         "La actualización falló. Se restauró la versión anterior verificada; sus datos se conservaron."},
        {"repair", "La instalación necesita una reparación manual verificada. Sus datos se han conservado."},
        {"updated", "La actualización se instaló correctamente."}}},
      {"fr",
       {{"updates", "Mises à jour"},
        {"checking", "Recherche de mises à jour…"},
        {"bootstrap", "Installez l’amorçage géré signé pour activer les mises à jour."},
        {"version", "Version installée : %s"},
        {"offered", "Version proposée (vérification en attente) : %s"},
        {"staged", "Version vérifiée : %s"},
        {"download", "Téléchargement de %s — %d%%"},
        {"check", "Rechercher des mises à jour"},
        {"details", "Détails de la mise à jour…"},
        {"restart", "Redémarrer pour mettre à jour"},
        {"later", "Plus tard"},
        {"close", "Fermer"},
        {"confirm",
         "Redémarrer maintenant pour installer la mise à jour vérifiée ? Enregistrez d’abord votre travail. Vos "
         "données et appairages sont conservés. Les sessions et tâches ne reprendront pas automatiquement."},
        {"busy",
         "Terminez toutes les sessions, tâches, transferts, appairages et connexions avant de redémarrer. Réessayez "
         "lorsque tout est inactif."},
        {"ready",
         "Le paquet complet a passé la vérification de signature et d’empreinte. Choisissez Redémarrer pour mettre à "
         "jour quand vous êtes prêt."},
        {"failed",
         "La mise à jour n’a pas pu être terminée. Votre application installée reste disponible. Déverrouillez le "
         "coffre et relancez la recherche si nécessaire."},
        {"no-update", "Le service de mise à jour ne propose actuellement aucune mise à jour."},
        {"idle", "Prêt à rechercher des mises à jour."},
        {"restarting", "Redémarrage pour installer la mise à jour…"},
        {"health", "Vérification locale de la mise à jour…"},
        {"recovered",
         "La mise à jour a échoué. La version précédente vérifiée a été restaurée ; vos données ont été conservées."},
        {"repair", "L’installation nécessite une réparation manuelle vérifiée. Vos données ont été conservées."},
        {"updated", "La mise à jour a été installée avec succès."}}},
      {"ja",
       {{"updates", "アップデート"},
        {"checking", "アップデートを確認しています…"},
        {"bootstrap", "アップデートを有効にするには、署名済みの管理ブートストラップをインストールしてください。"},
        {"version", "インストール済みのバージョン: %s"},
        {"offered", "提供されているバージョン (検証待ち): %s"},
        {"staged", "検証済みのバージョン: %s"},
        {"download", "%s をダウンロード中 — %d%%"},
        {"check", "アップデートを確認"},
        {"details", "アップデートの詳細…"},
        {"restart", "再起動してアップデート"},
        {"later", "後で"},
        {"close", "閉じる"},
        {"confirm",
         "今すぐ再起動して検証済みのアップデートをインストールしますか? 先に作業を保存してください。データとペアリングは"
         "そのまま残ります。セッションとタスクは自動的には再開されません。"},
        {"busy", "再起動の前に、すべてのセッション、タスク、転送、ペアリング、サインインを終えてください。"
                 "何も実行されていないときにもう一度お試しください。"},
        {"ready", "パッケージ全体が署名とハッシュの検証に合格しました。準備ができたら「再起動してアップデート」を選んで"
                  "ください。"},
        {"failed", "アップデートを完了できませんでした。インストール済みのアプリは引き続き使えます。必要に応じて保管庫の"
                   "ロックを解除し、確認をやり直してください。"},
        {"no-update", "アップデートの提供元は現在アップデートを提供していません。"},
        {"idle", "アップデートを確認できます。"},
        {"restarting", "アップデートをインストールするために再起動しています…"},
        {"health", "アップデートをローカルで確認しています…"},
        {"recovered", "アップデートに失敗しました。検証済みの以前のバージョンを復元しました。データは保持されています。"},
        {"repair", "インストールには検証済みの手動修復が必要です。データは保持されています。"},
        {"updated", "アップデートは正常にインストールされました。"}}},
      {"ko",
       {{"updates", "업데이트"},
        {"checking", "업데이트 확인 중…"},
        {"bootstrap", "업데이트를 사용하려면 서명된 관리형 부트스트랩을 설치하세요."},
        {"version", "설치된 버전: %s"},
        {"offered", "제공된 버전(검증 대기 중): %s"},
        {"staged", "검증된 버전: %s"},
        {"download", "%s 다운로드 중 — %d%%"},
        {"check", "업데이트 확인"},
        {"details", "업데이트 세부 정보…"},
        {"restart", "다시 시작하여 업데이트"},
        {"later", "나중에"},
        {"close", "닫기"},
        {"confirm", "지금 다시 시작하여 검증된 업데이트를 설치할까요? 먼저 작업을 저장하세요. 데이터와 페어링은 그대로 "
                    "유지됩니다. 세션과 작업은 자동으로 재개되지 않습니다."},
        {"busy", "다시 시작하기 전에 모든 세션, 작업, 전송, 페어링 및 로그인을 마치세요. 유휴 상태일 때 다시 시도하세요."},
        {"ready", "전체 패키지가 서명 및 해시 검증을 통과했습니다. 준비되면 다시 시작하여 업데이트를 선택하세요."},
        {"failed", "업데이트를 완료할 수 없습니다. 설치된 앱은 계속 사용할 수 있습니다. 필요하면 보관함 잠금을 해제하고 "
                   "다시 확인하세요."},
        {"no-update", "업데이트 서버에서 현재 제공하는 업데이트가 없습니다."},
        {"idle", "업데이트를 확인할 준비가 되었습니다."},
        {"restarting", "업데이트를 설치하기 위해 다시 시작하는 중…"},
        {"health", "업데이트를 로컬에서 확인하는 중…"},
        {"recovered", "업데이트에 실패했습니다. 검증된 이전 버전이 복원되었으며 데이터는 보존되었습니다."},
        {"repair", "설치에 검증된 수동 복구가 필요합니다. 데이터는 보존되었습니다."},
        {"updated", "업데이트가 설치되었습니다."}}},
      {"nb-NO",
       {{"updates", "Oppdateringer"},
        {"checking", "Ser etter oppdateringer…"},
        {"bootstrap", "Installer den signerte administrerte oppstartspakken for å aktivere oppdateringer."},
        {"version", "Installert versjon: %s"},
        {"offered", "Tilbudt versjon (venter på verifisering): %s"},
        {"staged", "Verifisert versjon: %s"},
        {"download", "Laster ned %s — %d%%"},
        {"check", "Se etter oppdateringer"},
        {"details", "Oppdateringsdetaljer…"},
        {"restart", "Start på nytt for å oppdatere"},
        {"later", "Senere"},
        {"close", "Lukk"},
        {"confirm",
         "Starte på nytt nå for å installere den verifiserte oppdateringen? Lagre arbeidet ditt først. Dataene og "
         "paringene dine beholdes. Økter og oppgaver fortsetter ikke automatisk."},
        {"busy",
         "Avslutt alle økter, oppgaver, overføringer, paring og pålogging før du starter på nytt. Prøv igjen når "
         "ingenting pågår."},
        {"ready",
         "Hele pakken besto signatur- og hash-verifiseringen. Velg Start på nytt for å oppdatere når du er klar."},
        {"failed",
         "Oppdateringen kunne ikke fullføres. Den installerte appen er fortsatt tilgjengelig. Lås opp hvelvet og "
         "prøv søket på nytt om nødvendig."},
        {"no-update", "Oppdateringstjenesten tilbyr ingen oppdatering for øyeblikket."},
        {"idle", "Klar til å se etter oppdateringer."},
        {"restarting", "Starter på nytt for å installere oppdateringen…"},
        {"health", "Kontrollerer oppdateringen lokalt…"},
        {"recovered", "Oppdateringen mislyktes. Den verifiserte forrige versjonen ble gjenopprettet; dataene dine ble "
                      "bevart."},
        {"repair", "Installasjonen trenger verifisert manuell reparasjon. Dataene dine er bevart."},
        {"updated", "Oppdateringen ble installert."}}},
      {"nl",
       {{"updates", "Updates"},
        {"checking", "Zoeken naar updates…"},
        {"bootstrap", "Installeer de ondertekende beheerde bootstrap om updates in te schakelen."},
        {"version", "Geïnstalleerde versie: %s"},
        {"offered", "Aangeboden versie (verificatie in behandeling): %s"},
        {"staged", "Geverifieerde versie: %s"},
        {"download", "%s downloaden — %d%%"},
        {"check", "Zoeken naar updates"},
        {"details", "Updatedetails…"},
        {"restart", "Opnieuw starten om bij te werken"},
        {"later", "Later"},
        {"close", "Sluiten"},
        {"confirm",
         "Nu opnieuw starten om de geverifieerde update te installeren? Sla eerst uw werk op. Uw gegevens en "
         "koppelingen blijven behouden. Sessies en taken worden niet automatisch hervat."},
        {"busy",
         "Rond alle sessies, taken, overdrachten, koppelingen en aanmeldingen af voordat u opnieuw start. Probeer het "
         "opnieuw wanneer alles inactief is."},
        {"ready",
         "Het volledige pakket heeft de handtekening- en hashverificatie doorstaan. Kies Opnieuw starten om bij te "
         "werken wanneer u klaar bent."},
        {"failed",
         "De update kon niet worden voltooid. Uw geïnstalleerde app blijft beschikbaar. Ontgrendel de kluis en zoek "
         "zo nodig opnieuw."},
        {"no-update", "De updateservice biedt momenteel geen update aan."},
        {"idle", "Klaar om te zoeken naar updates."},
        {"restarting", "Opnieuw starten om de update te installeren…"},
        {"health", "De update wordt lokaal gecontroleerd…"},
        {"recovered",
         "De update is mislukt. De geverifieerde vorige versie is hersteld; uw gegevens zijn bewaard."},
        {"repair", "De installatie heeft een geverifieerde handmatige reparatie nodig. Uw gegevens zijn bewaard."},
        {"updated", "De update is geïnstalleerd."}}},
      {"pt-BR",
       {{"updates", "Atualizações"},
        {"checking", "Procurando atualizações…"},
        {"bootstrap", "Instale o bootstrap gerenciado assinado para ativar as atualizações."},
        {"version", "Versão instalada: %s"},
        {"offered", "Versão oferecida (verificação pendente): %s"},
        {"staged", "Versão verificada: %s"},
        {"download", "Baixando %s — %d%%"},
        {"check", "Procurar atualizações"},
        {"details", "Detalhes da atualização…"},
        {"restart", "Reiniciar para atualizar"},
        {"later", "Mais tarde"},
        {"close", "Fechar"},
        {"confirm",
         "Reiniciar agora para instalar a atualização verificada? Salve seu trabalho antes. Seus dados e "
         "pareamentos permanecem. Sessões e tarefas não serão retomadas automaticamente."},
        {"busy",
         "Conclua todas as sessões, tarefas, transferências, pareamentos e logins antes de reiniciar. Tente novamente "
         "quando estiver ocioso."},
        {"ready",
         "O pacote completo passou na verificação de assinatura e hash. Escolha Reiniciar para atualizar quando "
         "estiver pronto."},
        {"failed",
         "Não foi possível concluir a atualização. Seu aplicativo instalado continua disponível. Desbloqueie o cofre "
         "e procure novamente, se necessário."},
        {"no-update", "O serviço de atualização não oferece nenhuma atualização no momento."},
        {"idle", "Pronto para procurar atualizações."},
        {"restarting", "Reiniciando para instalar a atualização…"},
        {"health", "Verificando a atualização localmente…"},
        {"recovered", "A atualização falhou. A versão anterior verificada foi restaurada; seus dados foram preservados."},
        {"repair", "A instalação precisa de um reparo manual verificado. Seus dados foram preservados."},
        {"updated", "A atualização foi instalada com sucesso."}}},
      {"pt-PT",
       {{"updates", "Atualizações"},
        {"checking", "A procurar atualizações…"},
        {"bootstrap", "Instale o bootstrap gerido assinado para ativar as atualizações."},
        {"version", "Versão instalada: %s"},
        {"offered", "Versão oferecida (verificação pendente): %s"},
        {"staged", "Versão verificada: %s"},
        {"download", "A transferir %s — %d%%"},
        {"check", "Procurar atualizações"},
        {"details", "Detalhes da atualização…"},
        {"restart", "Reiniciar para atualizar"},
        {"later", "Mais tarde"},
        {"close", "Fechar"},
        {"confirm",
         "Reiniciar agora para instalar a atualização verificada? Guarde primeiro o seu trabalho. Os seus dados e "
         "emparelhamentos mantêm-se. As sessões e tarefas não serão retomadas automaticamente."},
        {"busy",
         "Termine todas as sessões, tarefas, transferências, emparelhamentos e inícios de sessão antes de reiniciar. "
         "Tente novamente quando estiver inativo."},
        {"ready",
         "O pacote completo passou na verificação de assinatura e hash. Escolha Reiniciar para atualizar quando "
         "estiver pronto."},
        {"failed",
         "Não foi possível concluir a atualização. A aplicação instalada continua disponível. Desbloqueie o cofre e "
         "volte a procurar, se necessário."},
        {"no-update", "O serviço de atualização não oferece atualmente nenhuma atualização."},
        {"idle", "Pronto para procurar atualizações."},
        {"restarting", "A reiniciar para instalar a atualização…"},
        {"health", "A verificar a atualização localmente…"},
        {"recovered",
         "A atualização falhou. A versão anterior verificada foi reposta; os seus dados foram preservados."},
        {"repair", "A instalação precisa de uma reparação manual verificada. Os seus dados foram preservados."},
        {"updated", "A atualização foi instalada com êxito."}}},
      {"zh-Hans",
       {{"updates", "更新"},
        {"checking", "正在检查更新…"},
        {"bootstrap", "请安装已签名的托管引导程序以启用更新。"},
        {"version", "已安装的版本：%s"},
        {"offered", "提供的版本（等待验证）：%s"},
        {"staged", "已验证的版本：%s"},
        {"download", "正在下载 %s — %d%%"},
        {"check", "检查更新"},
        {"details", "更新详情…"},
        {"restart", "重新启动以更新"},
        {"later", "稍后"},
        {"close", "关闭"},
        {"confirm", "现在重新启动以安装已验证的更新吗？请先保存您的工作。您的数据和配对将保留。会话和任务不会自动恢复。"},
        {"busy", "重新启动前，请结束所有会话、任务、传输、配对和登录。空闲时请重试。"},
        {"ready", "完整的软件包已通过签名和哈希验证。准备好后，请选择“重新启动以更新”。"},
        {"failed", "无法完成更新。已安装的应用仍可使用。如有需要，请解锁保管库并重新检查。"},
        {"no-update", "更新服务目前未提供更新。"},
        {"idle", "可以检查更新。"},
        {"restarting", "正在重新启动以安装更新…"},
        {"health", "正在本地检查更新…"},
        {"recovered", "更新失败。已恢复经过验证的先前版本；您的数据已保留。"},
        {"repair", "安装需要经过验证的手动修复。您的数据已保留。"},
        {"updated", "更新已成功安装。"}}},
      {"zh-Hant",
       {{"updates", "更新"},
        {"checking", "正在檢查更新…"},
        {"bootstrap", "請安裝已簽署的受管理啟動程式以啟用更新。"},
        {"version", "已安裝的版本：%s"},
        {"offered", "提供的版本（等待驗證）：%s"},
        {"staged", "已驗證的版本：%s"},
        {"download", "正在下載 %s — %d%%"},
        {"check", "檢查更新"},
        {"details", "更新詳細資料…"},
        {"restart", "重新啟動以更新"},
        {"later", "稍後"},
        {"close", "關閉"},
        {"confirm", "現在重新啟動以安裝已驗證的更新嗎？請先儲存您的工作。您的資料和配對將保留。工作階段和工作不會自動繼續。"},
        {"busy", "重新啟動前，請結束所有工作階段、工作、傳輸、配對和登入。閒置時請再試一次。"},
        {"ready", "完整的套件已通過簽章和雜湊驗證。準備好後，請選擇「重新啟動以更新」。"},
        {"failed", "無法完成更新。已安裝的應用程式仍可使用。如有需要，請解除鎖定保管庫並重新檢查。"},
        {"no-update", "更新服務目前未提供更新。"},
        {"idle", "可以檢查更新。"},
        {"restarting", "正在重新啟動以安裝更新…"},
        {"health", "正在本機檢查更新…"},
        {"recovered", "更新失敗。已還原經過驗證的先前版本；您的資料已保留。"},
        {"repair", "安裝需要經過驗證的手動修復。您的資料已保留。"},
        {"updated", "更新已成功安裝。"}}},
  };
  return tables;
}

std::string Format(std::string_view text, const std::vector<TextArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char verb = text[++i];
    if (verb == '%') {
      out += '%';
    } else if (verb == 's' && next < args.size() && std::holds_alternative<std::string>(args[next])) {
      out += std::get<std::string>(args[next++]);
    } else if (verb == 'd' && next < args.size() && std::holds_alternative<int64_t>(args[next])) {
      out += std::to_string(std::get<int64_t>(args[next++]));
    } else {
      out += '%';
      out += verb;
    }
  }
  return out;
}

std::vector<std::string> PreferredLanguages() {
  std::vector<std::string> out;
  if (const char* language = std::getenv("LANGUAGE"); language != nullptr && *language != '\0') {
    std::string_view rest(language);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      out.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string v(value);
    v = v.substr(0, v.find_first_of(".@"));
    if (v != "C" && v != "POSIX") out.push_back(v);
    break;
  }
  return out;
}

}  // namespace

std::string TextForLocale(std::string_view code, std::string_view key, const std::vector<TextArg>& args) {
  const auto& tables = Tables();
  const Table& english = tables.find("en")->second;
  auto table = tables.find(code);
  std::string_view text;
  if (table != tables.end()) {
    if (auto it = table->second.find(key); it != table->second.end()) text = it->second;
  }
  if (text.empty()) {
    if (auto it = english.find(key); it != english.end()) text = it->second;
  }
  if (args.empty()) return std::string(text);
  return Format(text, args);
}

std::string Text(std::string_view key, const std::vector<TextArg>& args) {
  return TextForLocale(Locale(PreferredLanguages()), key, args);
}

Status ValidateTexts() {
  const auto& tables = Tables();
  const Table& english = tables.find("en")->second;
  for (const auto& [code, table] : tables) {
    for (const auto& [key, text] : english) {
      auto it = table.find(key);
      if (it == table.end() || std::count(it->second.begin(), it->second.end(), '%') !=
                                   std::count(text.begin(), text.end(), '%')) {
        return Fail(Error::New("incomplete client update locale " + code));
      }
    }
  }
  return Ok();
}

std::vector<std::string> TextLocales() {
  std::vector<std::string> out = {"en"};
  for (const auto& [code, table] : Tables()) {
    if (code != "en") out.push_back(code);
  }
  return out;
}

}  // namespace kiv::clients::selfupdate
