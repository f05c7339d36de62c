// The app's own DNS record: the override switch, then the Options and Fallback filter sections.
// Every row stays operable whatever the override; Reset (0xE523) in the hosting frame restores
// the default record only.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

Item {
    id: page
    objectName: "dnsSettingPage"

    // name -> {kind: switch | input | mode | list | map, field, title, subtitle, dialogTitle}
    readonly property var rows: ({
        status: { kind: "switch", field: "dns.enable", title: Texts.status, subtitle: Texts.statusDesc },
        listen: { kind: "input", field: "dns.listen", title: Texts.listen },
        useHosts: { kind: "switch", field: "dns.useHosts", title: Texts.useHosts },
        useSystemHosts: { kind: "switch", field: "dns.useSystemHosts", title: Texts.useSystemHosts },
        ipv6: { kind: "switch", field: "dns.ipv6", title: "IPv6" },
        respectRules: { kind: "switch", field: "dns.respectRules", title: Texts.respectRules,
                        subtitle: Texts.respectRulesDesc },
        preferH3: { kind: "switch", field: "dns.preferH3", title: "PreferH3", subtitle: Texts.preferH3Desc },
        dnsMode: { kind: "mode" },
        fakeIpRange: { kind: "input", field: "dns.fakeIpRange", title: Texts.fakeipRange },
        fakeIpFilter: { kind: "list", field: "dns.fakeIpFilter", title: Texts.fakeipFilter },
        defaultNameserver: { kind: "list", field: "dns.defaultNameserver", title: Texts.defaultNameserver,
                             subtitle: Texts.defaultNameserverDesc },
        nameserverPolicy: { kind: "map", field: "dns.nameserverPolicy", title: Texts.nameserverPolicy,
                            subtitle: Texts.nameserverPolicyDesc },
        nameserver: { kind: "list", field: "dns.nameserver", title: Texts.nameserver,
                      subtitle: Texts.nameserverDesc, dialogTitle: "域名服务器" },
        fallback: { kind: "list", field: "dns.fallback", title: Texts.fallback, subtitle: Texts.fallbackDesc },
        proxyNameserver: { kind: "list", field: "dns.proxyServerNameserver", title: Texts.proxyNameserver,
                           subtitle: Texts.proxyNameserverDesc },
        geoip: { kind: "switch", field: "fallbackFilter.geoip", title: "Geoip" },
        geoipCode: { kind: "input", field: "fallbackFilter.geoipCode", title: Texts.geoipCode },
        geosite: { kind: "list", field: "fallbackFilter.geosite", title: "Geosite" },
        ipcidr: { kind: "list", field: "fallbackFilter.ipcidr", title: Texts.ipcidr },
        domain: { kind: "list", field: "fallbackFilter.domain", title: Texts.domain },
    })

    function installReset() {
        const frame = PageFrame.commonScaffoldStateOf(page)
        if (frame) frame.afterNextFrame(() => frame.setPageActions([resetDns]))
    }
    Component.onCompleted: installReset()

    SectionListView {
        anchors.fill: parent
        entries: [{ kind: "row", value: "override" }]
                 .concat(DialogLayout.buildSectionRows(
                     ["status", "listen", "useHosts", "useSystemHosts", "ipv6", "respectRules", "preferH3",
                      "dnsMode", "fakeIpRange", "fakeIpFilter", "defaultNameserver", "nameserverPolicy",
                      "nameserver", "fallback", "proxyNameserver"], Texts.options))
                 .concat(DialogLayout.buildSectionRows(["geoip", "geoipCode", "geosite", "ipcidr", "domain"],
                                                       Texts.fallbackFilter))
        rowDelegate: Loader {
            readonly property var row: page.rows[value] || {}
            readonly property string rowName: value
            width: page.width
            sourceComponent: value === "override" ? overrideRow
                           : ({ switch: switchRow, input: inputRow, mode: modeRow,
                                list: editorRow, map: editorRow })[row.kind]
        }
    }

    Component { id: overrideRow; OverrideDnsRow {} }
    Component { id: modeRow; DnsModeRow {} }
    Component {
        id: switchRow
        SettingSwitchRow {
            objectName: rowName + "Row"
            field: row.field; title: row.title; subtitle: row.subtitle === undefined ? null : row.subtitle
        }
    }
    Component {
        id: inputRow
        SettingInputRow { objectName: rowName + "Row"; field: row.field; title: row.title }
    }
    Component {
        id: editorRow
        SettingEditorRow {
            objectName: rowName + "Row"
            field: row.field; title: row.title; subtitle: row.subtitle === undefined ? null : row.subtitle
            dialogTitle: row.dialogTitle || ""; pairs: row.kind === "map"
        }
    }
    Component {
        id: resetDns
        ResetAction { reset: () => NetworkSettingActions.resetDns() }
    }
}
