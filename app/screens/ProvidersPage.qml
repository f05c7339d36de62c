// The providers page: proxy providers and rule providers in two sections, each row with its
// actions; after its first frame it refreshes the list and installs the update-all action.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Item {
    id: page
    objectName: "providersPage"
    Accessible.role: Accessible.Pane
    Accessible.name: Texts.providers || "Providers"

    readonly property ProvidersPageModel providers: ProvidersPageModel {}
    // The frame around the page, looked up when used (it is made around the page).
    function frame() { return PageFrame.commonScaffoldStateOf(page) }

    function opened() {
        providers.refresh()
        const f = frame()
        if (f) f.setPageActions([updateAllAction])
    }
    Component.onCompleted: Qt.callLater(() => {
        const f = frame()
        if (f) f.afterNextFrame(opened)
        else opened()
    })

    Component {
        id: updateAllAction
        FrameIconButton {
            objectName: "updateAllProvidersButton"
            glyph: Icons.glyph(0xE62F)
            accessibleName: Texts.sync || "Sync"
            onClicked: page.providers.updateAll()
        }
    }

    SectionListView {
        objectName: "providersList"
        anchors.fill: parent
        entries: page.providers.entries
        rowDelegate: ProviderItem {
            width: page.width
            provider: value
            uploadAction: name => page.providers.upload(name)
            syncAction: name => page.providers.sync(name)
        }
    }
}
