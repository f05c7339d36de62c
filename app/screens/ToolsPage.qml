// The tools page: More (the pages offered there), Settings (language, theme, override,
// application) and Other (sign-out), with 20 below the end.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Settings
import Veyra.Screens

Flickable {
    id: view
    objectName: "toolsPage"
    readonly property ToolsPageState tools: ToolsPageState {}
    readonly property var fragments: ({ logs: logsPage })

    contentHeight: column.implicitHeight + 20
    clip: true
    ScrollBar.vertical: CommonScrollBar {}

    Column {
        id: column
        width: view.width

        Column {
            objectName: "moreSection"
            width: parent.width
            visible: view.tools.moreItems.length > 0
            ListHeader { width: parent.width; title: Texts.more }
            Repeater {
                model: view.tools.moreItems
                delegate: GlyphRow {
                    required property var modelData
                    objectName: "moreItem_" + modelData.label
                    width: column.width
                    glyph: Icons.glyph(modelData.icon)
                    title: Texts[modelData.label] || modelData.label
                    subtitle: modelData.description ? Texts[modelData.description] : null
                    delegate: OpenDelegate {
                        page: view.fragments[modelData.fragment] || null
                        title: Texts[modelData.label] || modelData.label
                        maxWidth: 360
                        blur: true
                        implyLeading: false
                    }
                }
            }
        }

        ListHeader { width: parent.width; title: Texts.settings }
        LanguageItem { width: column.width }
        GlyphRow {
            objectName: "themeItem"
            width: column.width
            glyph: Icons.glyph(0xE613)
            title: Texts.theme
            subtitle: Texts.themeDesc
            delegate: OpenDelegate { page: themePage; title: Texts.theme; maxWidth: 360; blur: true; implyLeading: false }
        }
        GlyphRow {
            objectName: "overrideItem"
            width: column.width
            glyph: Icons.glyph(0xE21A)
            title: Texts.override
            subtitle: Texts.overrideDesc
            delegate: OpenDelegate { page: overridePage; title: Texts.override; blur: true; implyLeading: false }
        }
        GlyphRow {
            objectName: "applicationItem"
            width: column.width
            glyph: Icons.glyph(0xE57F)
            title: Texts.application
            subtitle: Texts.applicationDesc
            delegate: OpenDelegate { page: applicationPage; title: Texts.application; blur: true; implyLeading: false }
        }

        ListHeader { width: parent.width; title: Texts.other }
        GlyphRow {
            objectName: "signOutItem"
            width: column.width
            glyph: Icons.glyph(0xE2D3)
            title: "退出当前账号"
            onTap: DialogHost.showMessage(Texts.tip, "确定退出当前账号吗？", false)
                             .then(confirmed => { if (confirmed === true) view.tools.logout() })
        }
    }

    Component { id: logsPage; LogsPage {} }
    Component { id: themePage; ThemePage {} }
    Component { id: overridePage; OverridePage {} }
    Component { id: applicationPage; ApplicationSettingPage {} }
}
