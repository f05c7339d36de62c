// The proxies page: installs its title-bar actions (providers, update nodes, settings) and, in
// the tab style, the floating test button into the nearest page frame whenever its shell state
// changes while it is the current page; the body is the tab view or the list view by style.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Item {
    id: page
    objectName: "proxiesPage"
    readonly property ProxiesModel proxies: ProxiesModel {}
    // Overridable openers (tests record what is asked).
    property var extendPageOpener: Sheets.showExtendPage
    property var sheetOpener: Sheets.showSheet
    property bool hasProviders: false
    property bool tabStyle: true
    property int installs: 0

    function install() {
        if (!proxies.current)
            return
        hasProviders = proxies.hasProviders
        tabStyle = proxies.tabStyle
        const frame = PageFrame.commonScaffoldStateOf(page)
        if (!frame)
            return
        const actions = []
        if (hasProviders)
            actions.push(providersAction)
        actions.push(nodesAction, settingsAction)
        frame.installPageParts(actions, tabStyle ? floatingButton : null, null, null)
        installs++
    }
    Component.onCompleted: install()
    Connections {
        target: page.proxies
        function onActionsChanged() { page.install() }
    }

    function openProviders() {
        // Made when asked, so a page without the providers file still works.
        const providers = Qt.createComponent(Qt.resolvedUrl("ProvidersPage.qml"), Component.Asynchronous)
        return extendPageOpener(page, providers, 360, true, Texts.providers || "Providers")
    }
    function openSettings() {
        return sheetOpener(page, Texts.proxiesSetting || "Proxies setting", styleSheetBody)
    }

    Component {
        id: providersAction
        FrameIconButton {
            objectName: "providersButton"
            glyph: Icons.glyph(0xE0A2)
            accessibleName: Texts.providers || "Providers"
            onClicked: page.openProviders()
        }
    }
    Component {
        id: nodesAction
        UpdateNodesButton { proxies: page.proxies }
    }
    Component {
        id: settingsAction
        FrameIconButton {
            objectName: "proxiesSettingButton"
            glyph: Icons.glyph(0xE57F)
            accessibleName: Texts.proxiesSetting || "Proxies setting"
            onClicked: page.openSettings()
        }
    }
    Component {
        id: styleSheetBody
        ProxiesStyleSheet {}
    }
    Component {
        id: floatingButton
        DelayTestButton { testAction: (done) => page.proxies.testCurrentTab(done) }
    }

    // The body by the style's type.
    function bodyFor(tab) { return tab ? tabView : listView }
    Component {
        id: tabView
        ProxiesTabView { proxies: page.proxies }
    }
    Component {
        id: listView
        ProxiesListView { proxies: page.proxies }
    }
    Loader {
        id: body
        objectName: "proxiesBody"
        anchors.fill: parent
        sourceComponent: page.bodyFor(page.proxies.tabStyle)
    }
}
